#pragma once
// Records two inputs at once: the microphone (device side) and the virtual device that carries the
// computer's own sound (virtual side). Each side is converted to 16 kHz 16-bit mono, cut into
// 100 ms chunks, and every pair is merged into one 2-channel chunk of 6,400 bytes (channel 0 the
// microphone, channel 1 the system sound), handed to the owner through the buffer callback.
//
// Threads: start, stop, pause and resume may be called from any thread except the recorder's queue
// ("spec_recorder"), which runs all of the recorder's work and every callback. Each side's audio
// thread only converts its buffer, straight into the recorder's intake, and wakes the queue when it
// is not already due to run; the queue takes the whole intake in capture order. Audio of a run that
// has since been stopped is dropped, so nothing of it reaches the owner after the stop or mixes into
// the next run. A stop or pause first stops the sides and lets out what they captured up to it, the
// converters' look-ahead included, so audio that fills a chunk is never lost at the end of a run; a
// side whose capture starts again within a run (another rate, a failed stream) lets out its old
// converter's look-ahead before the new converter's audio.
//
// Once the intake and the chunk lists have grown to their working size, a chunk costs no allocation
// on the way from the audio threads to the buffer callback.
#include "AudioCore/AudioCoreExport.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "AudioCore/AudioConvert.h"
#include "AudioCore/AudioDeviceInfo.h"
#include "AudioCore/CAPlayThroughHost.h"
#include "AudioCore/RecorderChunkPairer.h"
#include "NvCommonLib/LmGCDQueue.h"

class MEETINGAUDIOCORE_EXPORT SpecDeviceRecorder {
public:
    using Bytes = AudioUtils::Bytes;
    // (ok, device status, virtual status): ok when every enabled side was created and started; a
    // side's status is 0 or the failing step's status.
    using InitBlock = std::function<void(bool ok, int deviceStatus, int virtualStatus)>;
    // (type, chunk): type 2, a merged 2-channel chunk, valid during the call (the callee copies what
    // it keeps). The chunk comes as its two sides; a callee that takes const Bytes& gets the merged
    // bytes.
    using BufferBlock = std::function<void(int type, const RecorderChunk& chunk)>;
    using LogBlock = std::function<void(const std::string& text)>;
    // Makes the host of a side, the first time that side is started.
    using HostFactory = std::function<std::unique_ptr<CAPlayThroughHost>(RecorderSide side)>;
    using SleepFunction = std::function<void(std::chrono::milliseconds)>;

    static constexpr int BUFFER_TYPE_MERGED = 2;
    static constexpr int CREATE_RETRY_COUNT = 5;
    static constexpr std::chrono::milliseconds CREATE_RETRY_DELAY{1000};
    static constexpr std::uint32_t STATE_IDLE = 0;
    static constexpr std::uint32_t STATE_RUNNING = 1;
    static constexpr std::uint32_t STATE_PAUSED = 2;

    // The sleep between tries to create a side's input recorder defaults to a real sleep.
    explicit SpecDeviceRecorder(HostFactory hostFactory, SleepFunction sleep = {});
    ~SpecDeviceRecorder();
    SpecDeviceRecorder(const SpecDeviceRecorder&) = delete;
    SpecDeviceRecorder& operator=(const SpecDeviceRecorder&) = delete;

    // Returns at once; the start runs on the recorder's queue and is ignored while running. The init
    // callback is called exactly once per start that is not ignored, before any chunk. A side that
    // cannot be created (after 5 tries a second apart) or started is reported there and the other
    // side still records; with every enabled side failed the recorder stays idle.
    void startRecorderWithDevice(const AudioDeviceInfo& device, const AudioDeviceInfo& virtualDevice,
                                 InitBlock initBlock, BufferBlock bufferBlock, LogBlock logBlock);
    // Waits for the recorder's queue; always true. Every chunk of the run is out when it returns.
    bool stopRecorder();
    void pauseRecorder();
    void resumeRecorder();

    void setIsSoftInMute(bool mute) { mPairer.isSoftInMute = mute; }
    void setIsSoftOutMute(bool mute) { mPairer.isSoftOutMute = mute; }

    // Forwards the text to the log callback of the last start, if any. On the recorder's queue.
    void printLog(const std::string& text);

    std::uint32_t recorderState() const { return mSpecRecorderState; }

private:
    // One side's capture format and converter, replaced whenever the side's input recorder starts.
    struct Stream {
        explicit Stream(const CAStreamBasicDescription& format) : originFormat(format) {}
        CAStreamBasicDescription originFormat;
        AudioConvert convert;
    };
    struct Side {
        explicit Side(RecorderSide s) : which(s) {}
        RecorderSide which;
        std::unique_ptr<CAPlayThroughHost> host;
        std::optional<AudioDeviceInfo> input;
        std::atomic<std::shared_ptr<Stream>> stream;
    };

    Side& side(RecorderSide s) { return s == RecorderSide::DEVICE ? mDevice : mVirtual; }
    void start(const AudioDeviceInfo& device, const AudioDeviceInfo& virtualDevice);
    int createSide(Side& s, const AudioDeviceInfo& input);
    int createWithRetryRecorder(CAPlayThroughHost& host, std::uint32_t deviceId);
    void onAudio(Side& s, const float* samples, std::uint32_t frames);
    // The side's capture ended: its converter's look-ahead goes into the intake after its audio.
    void endStream(Side& s);
    // Appends what convert writes as one record of the side, while a run is recording.
    template <class Convert>
    void toIntake(Side& s, const Convert& convert);
    // Hands the intake to the pairer, in capture order; ending: the last take of a run that is
    // being stopped or paused.
    void drainIntake(bool ending);
    void endRun(std::uint32_t nextState, const char* logLine);
    void stopSides();
    void resetData();
    void emitChunk(const RecorderChunk& chunk);

    HostFactory mHostFactory;
    SleepFunction mSleep;
    const CAStreamBasicDescription reSampleFormat;
    Side mDevice{RecorderSide::DEVICE};
    Side mVirtual{RecorderSide::VIRTUAL};
    std::atomic<std::uint32_t> mSpecRecorderState{STATE_IDLE};
    // Bumped whenever a run ends or begins; audio carries the value of its run to the queue.
    std::atomic<std::uint64_t> mRunGeneration{0};
    InitBlock mRecorderInitBlock;
    BufferBlock mRecorderBufferBlock;
    LogBlock mLogBlock;
    RecorderChunkPairer mPairer;  // touched on the queue only (its mute flags excepted)
    const RecorderChunkPairer::ChunkHandler mEmit;

    // Converted audio of both sides not yet on the queue: records of a side, a length and that many
    // bytes, in capture order. The audio threads write it under the lock; the queue
    // swaps it with its own buffer, so both keep their capacity.
    std::mutex mIntakeLock;
    Bytes mIntake;
    std::uint64_t mIntakeGeneration = 0;
    Bytes mDraining;  // on the queue only
    std::atomic<bool> mDrainPosted{false};
    LmGCDQueue mLmGCDQueue{"spec_recorder"};
};
