#include "AudioCore/AudioEncoder.h"

#include <lame/lame.h>

#include <algorithm>
#include <limits>

#include "NvCommonLib/NvLog.h"

namespace {
constexpr int BIT_RATE = 128;
constexpr int QUALITY = 3;
}  // namespace

void AudioEncoder::LameDeleter::operator()(lame_global_struct* l) const { lame_close(l); }

AudioEncoder::AudioEncoder() = default;
AudioEncoder::~AudioEncoder() = default;

int AudioEncoder::bufferSizeFor(int sampleRate, int channel) {
    const int perChunk = (sampleRate * 2 / 10) * channel / 2;
    return static_cast<int>(perChunk * 1.25 + 7200);
}

namespace {
// A and B lie in 0..65535, so their product fits 32 unsigned bits and the rest 32 signed bits; the
// loop over a chunk vectorises.
inline std::int16_t mixSample(std::int16_t a, std::int16_t b) {
    const auto A = static_cast<std::uint32_t>(a + 32768);
    const auto B = static_cast<std::uint32_t>(b + 32768);
    const auto product = static_cast<std::int32_t>((A * B) >> 15);
    const std::int32_t m = (A < 32768 && B < 32768) ? product : 2 * static_cast<std::int32_t>(A + B) - product - 65536;
    return static_cast<std::int16_t>(std::min(m, 65535) - 32768);
}

// A little-endian 16-bit sample.
inline std::int16_t loadSample(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// Sample k of one side of len bytes as the merged chunk carries it: a trailing odd byte is the low
// byte of its sample, and a side that has ended (or none) is silent.
inline std::int16_t sideSample(const std::uint8_t* p, std::size_t len, std::size_t k) {
    const std::size_t at = 2 * k;
    if (!p || at >= len) return 0;
    return at + 1 < len ? loadSample(p + at) : static_cast<std::int16_t>(p[at]);
}
}  // namespace

std::int16_t AudioEncoder::mix(std::int16_t a, std::int16_t b) { return mixSample(a, b); }

bool AudioEncoder::openStream() {
    lame.reset(lame_init());
    if (!lame) return false;
    lame_set_num_channels(lame.get(), mChannel);
    lame_set_in_samplerate(lame.get(), mSampleRate);
    lame_set_out_samplerate(lame.get(), mSampleRate);
    lame_set_brate(lame.get(), BIT_RATE);
    lame_set_mode(lame.get(), MONO);
    lame_set_quality(lame.get(), QUALITY);
    if (lame_init_params(lame.get()) < 0) {
        lame.reset();
        return false;
    }
    return true;
}

void AudioEncoder::createWithSamplete(int sampleRate, std::uint8_t channel) {
    loadSuccess = false;
    mSampleRate = sampleRate;
    mChannel = channel;
    const int size = sampleRate > 0 && channel > 0 ? bufferSizeFor(sampleRate, channel) : 0;
    mSliceFrames = sampleRate > 0 && channel > 0 ? (sampleRate * 2 / 10) * channel / 2 : 0;
    if (size <= 0 || size > std::numeric_limits<std::int16_t>::max() || mSliceFrames <= 0 || !openStream()) {
        NVLOG_LE("AudioEncoder set-up failed: rate %d, channels %d", sampleRate, static_cast<int>(channel));
        lame.reset();
        return;
    }
    MP3_BUFFER_SIZE = size;
    mp3_buffer.assign(static_cast<std::size_t>(MP3_BUFFER_SIZE), 0);
    pcm_buffer.assign(static_cast<std::size_t>(MP3_BUFFER_SIZE), 0);
    loadSuccess = true;
}

std::optional<AudioEncoder::Bytes> AudioEncoder::feed(std::uint8_t type, const Bytes& pcm) {
    return feed(type, pcm.data(), pcm.size());
}

template <class MixSlice, class Sink>
void AudioEncoder::encodeFrames(std::size_t frames, const MixSlice& mixSlice, const Sink& sink) {
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min<std::size_t>(frames - done, static_cast<std::size_t>(mSliceFrames));
        mixSlice(done, n, pcm_buffer.data());
        // The stream has one channel; the right input is not read for it.
        const int r = lame_encode_buffer(lame.get(), pcm_buffer.data(), pcm_buffer.data(), static_cast<int>(n),
                                         mp3_buffer.data(), MP3_BUFFER_SIZE);
        if (r > 0) sink(mp3_buffer.data(), static_cast<std::size_t>(r));
        done += n;
    }
}

namespace {
// The encoded bytes as a vector of their own, or none.
struct CollectBytes {
    AudioEncoder::Bytes& out;
    void operator()(const std::uint8_t* p, std::size_t n) const { out.insert(out.end(), p, p + n); }
};
std::optional<AudioEncoder::Bytes> someBytes(AudioEncoder::Bytes&& out) {
    if (out.empty()) return std::nullopt;
    return std::move(out);
}
}  // namespace

std::optional<AudioEncoder::Bytes> AudioEncoder::feed(std::uint8_t type, const std::uint8_t* pcm, std::size_t length) {
    if (!loadSuccess || type != TYPE_MERGED || pcm == nullptr) return std::nullopt;
    Bytes out;
    encodeFrames(length / 4, [pcm](std::size_t first, std::size_t n, std::int16_t* mono) {
        const std::uint8_t* p = pcm + first * 4;
        for (std::size_t k = 0; k < n; ++k, p += 4) mono[k] = mixSample(loadSample(p), loadSample(p + 2));
    }, CollectBytes{out});
    return someBytes(std::move(out));
}

template <class Sink>
bool AudioEncoder::encodeChunk(std::uint8_t type, const RecorderChunk& chunk, const Sink& sink) {
    if (!loadSuccess || type != TYPE_MERGED) return false;
    const std::uint8_t* a = chunk.device;
    const std::uint8_t* b = chunk.virtualSide;
    const std::size_t aLen = a ? chunk.deviceLength : 0;
    const std::size_t bLen = b ? chunk.virtualLength : 0;
    const std::size_t frames = chunk.size() / 4;
    // Frames whose present sides all hold a whole sample; a side without bytes is silent throughout.
    const std::size_t whole = std::min(a ? aLen / 2 : frames, b ? bLen / 2 : frames);
    encodeFrames(frames, [&](std::size_t first, std::size_t n, std::int16_t* mono) {
        std::size_t k = first;
        const std::size_t end = first + n;
        const std::size_t fast = std::min(end, std::max(first, whole));
        if (a && b) {
            for (; k < fast; ++k) *mono++ = mixSample(loadSample(a + 2 * k), loadSample(b + 2 * k));
        } else if (a) {
            for (; k < fast; ++k) *mono++ = mixSample(loadSample(a + 2 * k), 0);
        } else if (b) {
            for (; k < fast; ++k) *mono++ = mixSample(0, loadSample(b + 2 * k));
        }
        // The end of a short side: what the merged form would hold there (half a sample, or silence).
        for (; k < end; ++k) *mono++ = mixSample(sideSample(a, aLen, k), sideSample(b, bLen, k));
    }, sink);
    return true;
}

std::optional<AudioEncoder::Bytes> AudioEncoder::feed(std::uint8_t type, const RecorderChunk& chunk) {
    Bytes out;
    if (!encodeChunk(type, chunk, CollectBytes{out})) return std::nullopt;
    return someBytes(std::move(out));
}

bool AudioEncoder::feedInto(std::uint8_t type, const RecorderChunk& chunk, std::string& out) {
    out.clear();
    encodeChunk(type, chunk, [&out](const std::uint8_t* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
    return !out.empty();
}

std::optional<AudioEncoder::Bytes> AudioEncoder::flush() {
    if (!loadSuccess) return std::nullopt;
    const int r = lame_encode_flush(lame.get(), mp3_buffer.data(), MP3_BUFFER_SIZE);
    std::optional<Bytes> out;
    if (r > 0) out.emplace(mp3_buffer.begin(), mp3_buffer.begin() + r);
    // A flushed stream takes no more samples: the next meeting gets a fresh one.
    if (!openStream()) {
        NVLOG_LE("AudioEncoder could not open a new stream after flush");
        loadSuccess = false;
    }
    return out;
}

void AudioEncoder::destory() {
    if (!loadSuccess) return;
    lame.reset();
    loadSuccess = false;
}
