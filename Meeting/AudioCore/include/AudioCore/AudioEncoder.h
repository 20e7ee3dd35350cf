#pragma once
// Encodes the meeting's merged 2-channel 16-bit PCM into mono MP3 (LAME: 128 kbit/s, quality 3):
// every stereo frame (microphone, system sound) is mixed into one sample.
//
// Each flush ends the MP3 stream and readies a fresh one with the same settings, so every meeting's
// recording is a stream of its own that decodes from its first frame.
//
// Not thread-safe: the caller serialises all calls.
#include "AudioCore/AudioCoreExport.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCore/RecorderChunk.h"
#include "NvAudioDeviceKit/AudioUtils.h"

struct lame_global_struct;

class MEETINGAUDIOCORE_EXPORT AudioEncoder {
public:
    using Bytes = AudioUtils::Bytes;
    static constexpr std::uint8_t TYPE_MERGED = 2;  // 2-channel interleaved s16le

    AudioEncoder();
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Sets up the stream for that input rate and channel count (the system uses 16,000 and 1).
    void createWithSamplete(int sampleRate, std::uint8_t channel);
    // Type 2: mixed to mono and encoded, in slices that fit the buffers whatever the length (a
    // trailing partial frame is ignored). Any other type, an encoder that is not set up, or a chunk
    // for which the stream produced no bytes yet: none.
    std::optional<Bytes> feed(std::uint8_t type, const Bytes& pcm);
    std::optional<Bytes> feed(std::uint8_t type, const std::uint8_t* pcm, std::size_t length);
    // The same for a recorder chunk, mixed straight from its two sides: the same samples, and so the
    // same MP3 bytes, as feeding its merged form.
    std::optional<Bytes> feed(std::uint8_t type, const RecorderChunk& chunk);
    // The same MP3 bytes written to out, which they replace; out keeps its storage, so a caller that
    // passes the same string for every chunk allocates nothing once it is large enough. False, with
    // out empty, where feed gives none.
    bool feedInto(std::uint8_t type, const RecorderChunk& chunk, std::string& out);
    // The stream's remaining output; the next feed begins a new stream. None when not set up or
    // when nothing was left.
    std::optional<Bytes> flush();
    // Closes the stream; the encoder is unusable until set up again.
    void destory();

    bool isLoaded() const { return loadSuccess; }
    int bufferSize() const { return MP3_BUFFER_SIZE; }

    // The size of both buffers for a rate and channel count: the worst-case MP3 output of 100 ms.
    static int bufferSizeFor(int sampleRate, int channel);
    // The fixed mixing rule of two signed 16-bit samples; the result stays in range.
    static std::int16_t mix(std::int16_t a, std::int16_t b);

private:
    struct LameDeleter {
        void operator()(lame_global_struct* lame) const;
    };

    bool openStream();
    // Encodes frames mono samples, slice by slice; mixSlice(first frame, frames, into) fills each
    // slice's samples, sink(bytes, length) takes each slice's MP3 bytes.
    template <class MixSlice, class Sink>
    void encodeFrames(std::size_t frames, const MixSlice& mixSlice, const Sink& sink);
    // A recorder chunk, mixed straight from its two sides, to the sink; false when not encoded.
    template <class Sink>
    bool encodeChunk(std::uint8_t type, const RecorderChunk& chunk, const Sink& sink);

    bool loadSuccess = false;
    std::unique_ptr<lame_global_struct, LameDeleter> lame;
    std::vector<std::uint8_t> mp3_buffer;
    std::vector<std::int16_t> pcm_buffer;
    int MP3_BUFFER_SIZE = 0;
    int mSliceFrames = 0;  // frames per encode call: 100 ms, what the buffers are sized for
    int mSampleRate = 0;
    int mChannel = 0;
};
