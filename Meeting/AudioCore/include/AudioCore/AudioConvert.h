#pragma once
// Turns the buffers one input recorder captures (mono 32-bit float at the device's rate) into 16-bit
// signed little-endian mono at the target rate. The buffers of one run form one continuous stream:
// every captured frame enters the resampler exactly once and every frame it produces is returned,
// whatever the buffer sizes, so nothing is dropped, repeated or left stale.
//
// The resampler (libsoxr, medium quality) keeps the band flat up to 7 kHz at a 16 kHz target and
// writes 16-bit samples itself, rounded and clipped, without dither. It filters in blocks: it holds
// back up to about 20 ms of audio and releases it in bursts, with later buffers or from flush.
//
// One converter per capture run and side; it is called from one thread at a time and holds no lock.
#include "AudioCore/AudioCoreExport.h"
#include <cstdint>
#include <memory>
#include <vector>

#include "AudioCore/CAPlayThroughHost.h"
#include "NvAudioDeviceKit/AudioUtils.h"

struct soxr;

class MEETINGAUDIOCORE_EXPORT AudioConvert {
public:
    using Bytes = AudioUtils::Bytes;

    AudioConvert();
    ~AudioConvert();
    AudioConvert(const AudioConvert&) = delete;
    AudioConvert& operator=(const AudioConvert&) = delete;

    // The converted samples of this buffer. Never fails outright: an unusable format or a resampler
    // error is logged and whatever was produced is returned (possibly nothing).
    Bytes audioConvert(const float* samples, std::uint32_t framesToWrite, const CAStreamBasicDescription& originFormat,
                       const CAStreamBasicDescription& toFormat);
    // The same, appended to out; out allocates only when its capacity is too small.
    void audioConvert(const float* samples, std::uint32_t framesToWrite, const CAStreamBasicDescription& originFormat,
                      const CAStreamBasicDescription& toFormat, Bytes& out);
    // The end of the stream: the frames the resampler still holds. A later call starts a new stream.
    Bytes flush();
    void flush(Bytes& out);

    // The lazy set-up at the start of every conversion: a resampler from the capture rate to the
    // target rate, made when missing or when either rate has changed. False for an unusable format.
    bool initQueueIfNotExist(std::uint32_t framesToWrite, const CAStreamBasicDescription& originFormat,
                             const CAStreamBasicDescription& toFormat);

private:
    struct StateDeleter {
        void operator()(soxr* state) const;
    };

    void drain(const float* samples, std::size_t frames, Bytes& out);

    std::unique_ptr<soxr, StateDeleter> mAVAudioConverter;
    double mOriginRate = 0;
    double mTargetRate = 0;
    bool mPassThrough = false;  // equal rates: the samples only change type
    // The resampler's output before it is appended; grows only when a larger buffer comes.
    std::unique_ptr<std::int16_t[]> mScratch;
    std::size_t mScratchSize = 0;
};
