#pragma once
// Records the default input at 16000 Hz with 4 channels and keeps channels 0 and 2 of every frame as
// a 2-channel 16-bit stream (64,000 bytes per second): each chunk goes to the data block and to the
// cache file, and a recording that brings no data in its first seconds is started again.
//
// The application does not record through this: it captures with Meeting/AudioCore's recorder
// (SpecDeviceRecorder). This one serves the kit's own users, its tests and bench_capture_chunk.
//
// Each chunk is the record's own buffer with its channels picked in place, written to the cache file
// and then handed to the block, which may keep it by moving from it (for example into the speech
// kit's writeData): from the sound server to the block the audio is copied once. A chunk the block
// leaves in place is filled again later.
//
// Threads: the operations block their caller (see NvRecorder.h). The data block runs on the
// recorder's delivery thread and must not call the recorder's operations; the no-data watchdog and
// its restart (2.5 s after the stop, without blocking a thread meanwhile) run on the timer service's
// threads (LmTimerService; virtual in tests).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NvAudioDeviceKit/NvRecorder.h"
#include "NvAudioDeviceKit/NvAudioDeviceKitExport.h"

class LmGCDTimer;
class LmTimerService;
struct NvLocalRecorderLife;

class NVAUDIODEVICEKIT_EXPORT NvLocalRecorder {
public:
    using RecorderBlock = std::function<void(std::int32_t type, std::vector<std::uint8_t>&& data)>;
    // The chunk type handed to the block.
    static constexpr std::int32_t MIX_DATA_TYPE = 2;
    // In the cache directory. Not the speech kit's resend cache, so that both can record at once.
    static constexpr const char* CACHE_FILE_NAME = "nvlocalrecorder-mix.pcm";

    NvLocalRecorder();
    ~NvLocalRecorder();
    NvLocalRecorder(const NvLocalRecorder&) = delete;
    NvLocalRecorder& operator=(const NvLocalRecorder&) = delete;

    bool startRecorder();
    // setRecorderBlock, then startRecorder.
    bool startRecorder(RecorderBlock block);
    // The block for the chunks from now on (an empty one: none); a chunk at work keeps its block.
    void setRecorderBlock(RecorderBlock block);
    void stopRecorder();
    void pauseRecorder();
    void resumeRecorder();
    bool _innerStartRecorder();
    void _innerStopRecorder();

    std::int64_t calDurationByData(const std::vector<std::uint8_t>* data) const;
    std::int64_t calDataByDuration(std::int64_t durationMs) const;

    // The data callback given to the record: user data is the NvLocalRecorder.
    static void nvrecorder_call_back(void* userData, const void* bytes, std::uint32_t size);
    // The same for a buffer handed over whole: its channels are picked in place.
    static void nvrecorder_buffer_call_back(void* userData, std::vector<std::uint8_t>&& buffer);

    bool isRecordStart() const { return mIsRecordStart; }
    // The cache file of the current recording (empty before the first start).
    std::string cacheFilePath() const;

private:
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    void startWatchdog();
    void dropWatchdog();
    // dropWatchdog, then waits for a restart that is under way.
    void settleWatchdog();
    void onWatchdogTick(std::uint64_t generation);
    // Writes the chunk to the cache file, then hands it to the block.
    void handOver(std::vector<std::uint8_t>& chunk);

    nvrecorder_ptr recorder;
    std::shared_ptr<NvLocalRecorderLife> mLife;
    std::atomic<bool> mIsRecordStart{false};
    // The data callback holds its own reference: a new block may come while the old one is at work.
    std::mutex mBlockLock;
    std::shared_ptr<const RecorderBlock> recorderBlock;
    mutable std::mutex mIOLock;
    std::unique_ptr<std::FILE, FileClose> inputIO;
    std::string mCachePath;
    // The chunk built from a buffer given by its bytes (reused).
    std::vector<std::uint8_t> mix;
    std::int32_t dataCountPerSecond = 64000;

    std::mutex mTimerLock;
    std::unique_ptr<LmGCDTimer> mRecorderTimer;
    std::shared_ptr<LmTimerService> mRestartService;
    std::uint64_t mRestartId = 0;
    // Bumped when the watchdog is dropped: a restart that was waiting for an older one is void.
    std::atomic<std::uint64_t> mWatchGeneration{0};
    std::atomic<std::int64_t> mRecvPackCount{0};
};
