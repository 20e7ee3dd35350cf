#include "AudioCore/AudioConvert.h"

#include <samplerate.h>

#include <cmath>

#include "NvCommonLib/NvLog.h"

namespace {

// The resampler: band-limited, good enough for speech and far cheaper than the better sinc tables.
constexpr int CONVERTER_TYPE = SRC_SINC_FASTEST;
// Room for the frames the resampler may release beyond the buffer's own share.
constexpr std::size_t OUTPUT_SLACK = 64;

void appendInt16(AudioConvert::Bytes& out, const float* samples, std::size_t count) {
    const std::size_t at = out.size();
    out.resize(at + count * 2);
    std::uint8_t* o = out.data() + at;
    for (std::size_t i = 0; i < count; ++i) {
        const float scaled = samples[i] * 32768.0f;
        long v;
        if (scaled >= 32767.0f) {
            v = 32767;
        } else if (scaled <= -32768.0f) {
            v = -32768;
        } else if (std::isnan(scaled)) {
            v = 0;
        } else {
            v = std::lrintf(scaled);
        }
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        o[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        o[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
}

}  // namespace

void AudioConvert::StateDeleter::operator()(SRC_STATE_tag* state) const { src_delete(state); }

AudioConvert::AudioConvert() = default;
AudioConvert::~AudioConvert() = default;

bool AudioConvert::initQueueIfNotExist(std::uint32_t /*framesToWrite*/, const CAStreamBasicDescription& originFormat,
                                       const CAStreamBasicDescription& toFormat) {
    const double from = originFormat.mSampleRate;
    const double to = toFormat.mSampleRate;
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to)) {
        NVLOG_LE("Error: AudioConvert failed!!! unusable rates %f -> %f", from, to);
        return false;
    }
    const double ratio = to / from;
    if (!src_is_valid_ratio(ratio)) {
        NVLOG_LE("Error: AudioConvert failed!!! ratio %f out of range", ratio);
        return false;
    }
    if (from == mOriginRate && to == mTargetRate && (mPassThrough || mAVAudioConverter)) return true;

    mOriginRate = from;
    mTargetRate = to;
    mPassThrough = from == to;
    mAVAudioConverter.reset();
    if (!mPassThrough) {
        int error = 0;
        mAVAudioConverter.reset(src_new(CONVERTER_TYPE, 1, &error));
        if (!mAVAudioConverter) {
            NVLOG_LE("Error: AudioConvert failed!!! %s", src_strerror(error));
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
    if (!initQueueIfNotExist(framesToWrite, originFormat, toFormat)) return {};
    if (samples == nullptr || framesToWrite == 0) return {};
    if (mPassThrough) {
        Bytes out;
        appendInt16(out, samples, framesToWrite);
        return out;
    }
    return drain(samples, static_cast<long>(framesToWrite), false);
}

AudioConvert::Bytes AudioConvert::flush() {
    if (!mAVAudioConverter) return {};
    // The resampler gives its tail only with an input pointer, even for no input frames.
    static const float none = 0;
    Bytes out = drain(&none, 0, true);
    src_reset(mAVAudioConverter.get());
    return out;
}

AudioConvert::Bytes AudioConvert::drain(const float* samples, long frames, bool endOfInput) {
    const double ratio = mTargetRate / mOriginRate;
    const auto expected = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + OUTPUT_SLACK;
    if (mOutput.size() < expected) mOutput.resize(expected);

    Bytes out;
    out.reserve(expected * 2);
    SRC_DATA data{};
    data.data_in = samples;
    data.input_frames = frames;
    data.src_ratio = ratio;
    data.end_of_input = endOfInput ? 1 : 0;
    for (;;) {
        data.data_out = mOutput.data();
        data.output_frames = static_cast<long>(mOutput.size());
        const int error = src_process(mAVAudioConverter.get(), &data);
        if (error != 0) {
            NVLOG_LE("Error: AudioConvert failed!!! %s", src_strerror(error));
            break;
        }
        appendInt16(out, mOutput.data(), static_cast<std::size_t>(data.output_frames_gen));
        if (data.input_frames_used > 0) {
            data.data_in += data.input_frames_used;
            data.input_frames -= data.input_frames_used;
        }
        // Go round while input is left or the output buffer came back full (the resampler may hold
        // more); at the end of the stream, until it has nothing more to give.
        const bool progress = data.input_frames_used > 0 || data.output_frames_gen > 0;
        if (!progress) break;
        const bool outputFull = data.output_frames_gen == data.output_frames;
        if (data.input_frames == 0 && !outputFull && !endOfInput) break;
    }
    return out;
}
