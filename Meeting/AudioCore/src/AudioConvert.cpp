#include "AudioCore/AudioConvert.h"

#include <soxr.h>

#include <cmath>
#include <cstring>

#include "NvCommonLib/NvLog.h"

namespace {

// Medium quality: flat to 7 kHz at a 16 kHz target, aliases over 100 dB down, at a small fraction
// of the MP3 encoder's cost.
constexpr unsigned long QUALITY_RECIPE = SOXR_MQ;
constexpr unsigned LARGE_DFT_LOG2 = 10;
// Room for the frames the resampler may release beyond the buffer's own share: it filters in blocks
// and releases up to about 15 ms at a time (more comes round again).
constexpr std::size_t OUTPUT_SLACK = 512;

std::int16_t toInt16(float sample) {
    const float scaled = sample * 32768.0f;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    if (std::isnan(scaled)) return 0;
    return static_cast<std::int16_t>(std::lrintf(scaled));
}

// Grows out by count samples and answers where they go.
std::int16_t* extend(AudioConvert::Bytes& out, std::size_t count) {
    const std::size_t at = out.size();
    out.resize(at + count * 2);
    return reinterpret_cast<std::int16_t*>(out.data() + at);
}

}  // namespace

void AudioConvert::StateDeleter::operator()(soxr* state) const { soxr_delete(state); }

AudioConvert::AudioConvert() = default;
AudioConvert::~AudioConvert() = default;

bool AudioConvert::initQueueIfNotExist(std::uint32_t /*framesToWrite*/, const CAStreamBasicDescription& originFormat,
                                       const CAStreamBasicDescription& toFormat) {
    const double from = originFormat.mSampleRate;
    const double to = toFormat.mSampleRate;
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to) || from / to > 256 || to / from > 256) {
        NVLOG_LE("Error: AudioConvert failed!!! unusable rates %f -> %f", from, to);
        return false;
    }
    if (from == mOriginRate && to == mTargetRate && (mPassThrough || mAVAudioConverter)) return true;

    mOriginRate = from;
    mTargetRate = to;
    mPassThrough = from == to;
    mAVAudioConverter.reset();
    if (!mPassThrough) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        const soxr_quality_spec_t quality = soxr_quality_spec(QUALITY_RECIPE, 0);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        // Small transform blocks: the resampler then holds back under 20 ms instead of 40, so the two
        // sides of the recorder stay within one chunk of each other, at no measurable cost.
        runtime.log2_large_dft_size = LARGE_DFT_LOG2;
        soxr_error_t error = nullptr;
        mAVAudioConverter.reset(soxr_create(from, to, 1, &error, &io, &quality, &runtime));
        if (!mAVAudioConverter || error) {
            NVLOG_LE("Error: AudioConvert failed!!! %s", error ? error : "no resampler");
            mAVAudioConverter.reset();
            mOriginRate = mTargetRate = 0;
            return false;
        }
    }
    NVLOG_LI("AVAudioConverter initFromFormat %s -> %s", originFormat.description().c_str(),
             toFormat.description().c_str());
    return true;
}

AudioConvert::Bytes AudioConvert::audioConvert(const float* samples, std::uint32_t framesToWrite,
                                               const CAStreamBasicDescription& originFormat,
                                               const CAStreamBasicDescription& toFormat) {
    Bytes out;
    audioConvert(samples, framesToWrite, originFormat, toFormat, out);
    return out;
}

void AudioConvert::audioConvert(const float* samples, std::uint32_t framesToWrite,
                                const CAStreamBasicDescription& originFormat,
                                const CAStreamBasicDescription& toFormat, Bytes& out) {
    if (!initQueueIfNotExist(framesToWrite, originFormat, toFormat)) return;
    if (samples == nullptr || framesToWrite == 0) return;
    if (mPassThrough) {
        std::int16_t* o = extend(out, framesToWrite);
        for (std::uint32_t i = 0; i < framesToWrite; ++i) o[i] = toInt16(samples[i]);
        return;
    }
    drain(samples, framesToWrite, out);
}

AudioConvert::Bytes AudioConvert::flush() {
    Bytes out;
    flush(out);
    return out;
}

void AudioConvert::flush(Bytes& out) {
    if (!mAVAudioConverter) return;
    // No input marks the end of the stream: the resampler gives what it holds.
    drain(nullptr, 0, out);
    soxr_clear(mAVAudioConverter.get());
}

void AudioConvert::drain(const float* samples, std::size_t frames, Bytes& out) {
    const bool endOfInput = samples == nullptr;
    const std::size_t room =
        static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * mTargetRate / mOriginRate)) + OUTPUT_SLACK;
    if (mScratchSize < room) {
        mScratch = std::make_unique_for_overwrite<std::int16_t[]>(room);
        mScratchSize = room;
    }
    for (;;) {
        std::size_t used = 0;
        std::size_t produced = 0;
        const soxr_error_t error =
            soxr_process(mAVAudioConverter.get(), samples, frames, &used, mScratch.get(), mScratchSize, &produced);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(mScratch.get());
        out.insert(out.end(), bytes, bytes + produced * 2);
        if (error) {
            NVLOG_LE("Error: AudioConvert failed!!! %s", error);
            return;
        }
        if (!endOfInput) {
            samples += used;
            frames -= used;
        }
        // Go round while input is left or the output came back full (the resampler may hold more);
        // at the end of the stream, until it has nothing more to give.
        if (produced == mScratchSize) continue;
        if (endOfInput ? produced == 0 : frames == 0) return;
        if (used == 0 && produced == 0) return;
    }
}
