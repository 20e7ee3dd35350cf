#pragma once
// The input-recorder host: records one audio input device and hands every captured buffer to the
// owner. The sound-server layer supplies the implementation; the dual-source recorder keeps one host
// per side and drives it from its serial queue.
#include "AudioCore/AudioCoreExport.h"
#include <cstdint>
#include <functional>
#include <string>

// A stream format: the fields of a linear-PCM stream description.
struct MEETINGAUDIOCORE_EXPORT CAStreamBasicDescription {
    static constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
    static constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
    static constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
    static constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
    static constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    std::uint32_t mReserved = 0;

    // What a host captures: 32-bit float, one channel, not interleaved, at the device's rate.
    static CAStreamBasicDescription floatMono(double sampleRate);
    // What the recorder converts to: 16-bit signed integer, one channel, interleaved.
    static CAStreamBasicDescription int16Mono(double sampleRate);

    bool IsPCM() const { return mFormatID == kAudioFormatLinearPCM; }
    // Not linear PCM, or without the non-interleaved flag.
    bool IsInterleaved() const { return !IsPCM() || (mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0; }
    // n channels of the same sample word, one frame per packet, interleaved or not.
    void ChangeNumberChannels(std::uint32_t n, bool interleaved);
    bool IsFloat() const { return (mFormatFlags & kAudioFormatFlagIsFloat) != 0; }
    // "16000 Hz, 1 ch, 16-bit int" and the like, for log lines.
    std::string description() const;
};

// One host records one device at a time. Every operation is called from the owner's thread (the
// recorder's queue); the data callback runs on the host's audio thread.
//
// What the owner relies on:
// - Start calls the state callback with (true, capture format) before the first data callback of
//   that run; Stop calls it with (false, capture format).
// - The data callback receives mono 32-bit float samples at the capture format's rate; the buffer
//   is only valid during the call.
// - When Stop or Destroy returns, no data callback is running and none follows until the next Start.
class MEETINGAUDIOCORE_EXPORT CAPlayThroughHost {
public:
    using StateBlock = std::function<void(bool started, const CAStreamBasicDescription& format)>;
    using DataBlock = std::function<void(const float* samples, std::uint32_t frameCount, std::int64_t sampleTime)>;

    virtual ~CAPlayThroughHost() = default;

    // Makes a new input recorder on the device (0: the system's default input device), replacing the
    // one held. 0 on success, else the failing step's status; the recorder made is kept either way.
    virtual int Create(std::uint32_t deviceId) = 0;
    // Stops and drops the recorder held, if any.
    virtual void Destroy() = 0;
    // Hands the callbacks to the recorder held; without one they are ignored.
    virtual void SetBlocks(StateBlock stateBlock, DataBlock dataBlock) = 0;
    // Those of the recorder held; 0 without one, and 0 when it already runs (or is already stopped).
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual bool HasRecorder() const = 0;
    virtual bool IsRunning() const = 0;
    // Called (on the host's own thread) when a running capture ended and could not be started again:
    // that side records nothing more until the next Start. Hosts that cannot lose a stream ignore it.
    using LostBlock = std::function<void(int status)>;
    virtual void SetLostBlock(LostBlock lostBlock) { (void)lostBlock; }
};
