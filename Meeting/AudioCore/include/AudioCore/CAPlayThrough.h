#pragma once
// The sound server's input recorder: one record stream per recorded device, delivering mono 32-bit
// float samples at the device's own rate, and the host that owns one such recorder at a time.
//
// Threads: Init, Start, Stop and the host's operations run on the owner's thread. The stream's
// audio thread (the sound server thread) copies each delivery into a buffer allocated at Init and
// calls the data callback from there. The recorder starts its stream again, on the recorder's own
// serial queue and at the device's current rate, when the server moves the stream to another
// device, when the stream fails, when the device comes back from a suspension (PulseAudio changes a
// device's rate only while it is suspended) and when the server reports a new rate for the device
// (PipeWire changes it without a suspension). It reports (false, old format) and then (true, new
// format) through the state callback, so that the owner converts from the right rate. When the
// stream cannot be started again (the device is gone), it reports (false, old format), stops, and
// calls the lost callback with the failing status.
#include "AudioCore/AudioCoreExport.h"
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "AudioCore/CAPlayThroughHost.h"
#include "AudioCore/PlayThroughDevice.h"
#include "AudioCore/RecorderChunkPairer.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvPlatformAudio/RecordStream.h"

class MEETINGAUDIOCORE_EXPORT CAPlayThrough {
public:
    using StateBlock = CAPlayThroughHost::StateBlock;
    using DataBlock = CAPlayThroughHost::DataBlock;

    // The status Init gives when no sound server answers.
    static constexpr int NO_SOUND_SERVER = -1;

    CAPlayThrough();
    ~CAPlayThrough();
    CAPlayThrough(const CAPlayThrough&) = delete;
    CAPlayThrough& operator=(const CAPlayThrough&) = delete;

    // Prepares recording from the device (0: the default input). 0, NO_SOUND_SERVER, or a negative
    // sound-server status.
    int Init(std::uint32_t deviceId);
    // When initialized and not running: starts the stream, then reports (true, format).
    int Start();
    // When running: stops the stream, then reports (false, format).
    int Stop();
    bool IsRunning() const;
    bool IsInitialized() const { return mInitialized; }
    void SetBlocks(StateBlock stateBlock, DataBlock dataBlock);
    void SetLostBlock(CAPlayThroughHost::LostBlock lostBlock);
    std::uint32_t GetDeviceId() const { return mDevice.deviceId; }
    // The format the data callback delivers (valid after Init).
    CAStreamBasicDescription clientFormat() const;
    // How often the stream was started again after a move, a failure or a change of format.
    std::uint32_t restartCount() const { return mRestarts; }

private:
    struct Blocks {
        StateBlock state;
        DataBlock data;
    };
    class FormatWatch;
    // On mQueue.
    int startStream();
    void stopStream();
    void restartStream(std::uint64_t generation);
    void reportState(bool started, const CAStreamBasicDescription& format);
    // On the sound server thread.
    void onData(const std::uint8_t* bytes, std::size_t size);
    void scheduleRestart(const char* why);

    PlayThroughDevice mDevice;
    CAStreamBasicDescription mClientFormat;  // written on mQueue only while the stream is stopped
    std::vector<float> mRenderBuffer;        // the audio thread's buffer, sized at Init
    std::int64_t mSampleTime = 0;            // audio thread
    nvaudio::RecordStream mStream;
    std::atomic<std::shared_ptr<const Blocks>> mBlocks;
    std::atomic<std::shared_ptr<const CAPlayThroughHost::LostBlock>> mLost;
    std::shared_ptr<FormatWatch> mWatch;  // the device's format changes, while the stream runs
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mDelivering{false};
    std::atomic<bool> mSuspended{false};
    std::atomic<std::uint64_t> mStreamGeneration{0};
    std::atomic<std::uint32_t> mRestarts{0};
    bool mInitialized = false;
    mutable std::mutex mFormatLock;
    // Runs every start, stop and restart of the stream, one at a time.
    LmGCDQueue mQueue{"com.nuvoro.StreamListenerQueue"};
};

// The host the dual-source recorder uses on this system.
class MEETINGAUDIOCORE_EXPORT SoundServerPlayThroughHost final : public CAPlayThroughHost {
public:
    SoundServerPlayThroughHost() = default;
    ~SoundServerPlayThroughHost() override { Destroy(); }

    int Create(std::uint32_t deviceId) override;
    void Destroy() override;
    void SetBlocks(StateBlock stateBlock, DataBlock dataBlock) override;
    int Start() override;
    int Stop() override;
    // Destroys the recorder, makes one on the same device and starts it.
    void Restart();
    bool HasRecorder() const override { return mRecorder != nullptr; }
    bool IsInitialized() const { return mRecorder && mRecorder->IsInitialized(); }
    bool IsRunning() const override { return mRecorder && mRecorder->IsRunning(); }
    void SetLostBlock(LostBlock lostBlock) override;
    CAPlayThrough* recorder() { return mRecorder.get(); }

    // The host factory of SpecDeviceRecorder: the same kind of host for either side.
    static std::unique_ptr<CAPlayThroughHost> make(RecorderSide side);

private:
    std::unique_ptr<CAPlayThrough> mRecorder;
    // The callbacks last handed over, for Restart's new recorder.
    StateBlock mStateBlock;
    DataBlock mDataBlock;
    LostBlock mLostBlock;
};
