#pragma once
// Turns the buffers one input recorder captures (mono 32-bit float at the device's rate) into 16-bit
// signed little-endian mono at the target rate. The buffers of one run form one continuous stream:
// every captured frame enters the resampler exactly once and every frame it produces is returned,
// whatever the buffer sizes, so nothing is dropped, repeated or left stale. The resampler holds back
// its filter's look-ahead (about 1 ms of audio), which comes out with the next buffer or from flush.
//
// One converter per capture run and side; it is called from one thread at a time and holds no lock.
#include "AudioCore/AudioCoreExport.h"
#include <cstdint>
#include <memory>
#include <vector>

#include "AudioCore/CAPlayThroughHost.h"
#include "NvAudioDeviceKit/AudioUtils.h"

struct SRC_STATE_tag;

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
    // The end of the stream: the frames the resampler still holds. A later call starts a new stream.
    Bytes flush();

    // The lazy set-up at the start of every conversion: a resampler from the capture rate to the
    // target rate, made when missing or when either rate has changed. False for an unusable format.
    bool initQueueIfNotExist(std::uint32_t framesToWrite, const CAStreamBasicDescription& originFormat,
                             const CAStreamBasicDescription& toFormat);

private:
    struct StateDeleter {
        void operator()(SRC_STATE_tag* state) const;
    };

    Bytes drain(const float* samples, long frames, bool endOfInput);

    std::unique_ptr<SRC_STATE_tag, StateDeleter> mAVAudioConverter;
    double mOriginRate = 0;
    double mTargetRate = 0;
    bool mPassThrough = false;  // equal rates: the samples only change type
    std::vector<float> mOutput;  // the resampler's output; grows only when a larger buffer comes
};
