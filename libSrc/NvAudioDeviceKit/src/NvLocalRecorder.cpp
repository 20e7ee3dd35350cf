#include "NvAudioDeviceKit/NvLocalRecorder.h"

#include <unistd.h>

#include <utility>

#include "NvAudioDeviceKit/AudioUtils.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmGCDTimer.h"
#include "NvCommonLib/LmTimerService.h"
#include "NvCommonLib/NvLog.h"

namespace {
constexpr std::uint32_t kSampleRate = 16000;
constexpr std::uint8_t kChannels = 4;
constexpr std::uint32_t kBufferMs = 100;
constexpr std::int64_t kWatchdogDurationMs = 15000;
constexpr std::int64_t kWatchdogPeriodMs = 5000;
constexpr std::int64_t kRestartPauseMs = 2500;
constexpr std::int64_t kEnoughPackets = 10;
}  // namespace

// The recorder as seen from timer callbacks: cleared (under its lock) when the recorder goes away,
// and held while a callback works on it.
struct NvLocalRecorderLife {
    std::mutex m;
    NvLocalRecorder* self = nullptr;
};

NvLocalRecorder::NvLocalRecorder() : recorder(nvrecorder_new()), mLife(std::make_shared<NvLocalRecorderLife>()) {
    mLife->self = this;
}

NvLocalRecorder::~NvLocalRecorder() {
    {
        std::lock_guard lk(mLife->m);  // waits for a watchdog callback at work
        mLife->self = nullptr;
    }
    dropWatchdog();
    recorder.reset();  // stops the capture; its last callback has returned
}

bool NvLocalRecorder::startRecorder(RecorderBlock block) {
    setRecorderBlock(std::move(block));
    return startRecorder();
}

void NvLocalRecorder::setRecorderBlock(RecorderBlock block) {
    std::shared_ptr<const RecorderBlock> old;  // released outside the lock
    std::shared_ptr<const RecorderBlock> next;
    if (block) next = std::make_shared<RecorderBlock>(std::move(block));
    std::lock_guard lk(mBlockLock);
    old = std::exchange(recorderBlock, std::move(next));
}

void NvLocalRecorder::settleWatchdog() {
    dropWatchdog();
    std::lock_guard lk(mLife->m);  // a restart at work has finished; later ones see the new generation
}

bool NvLocalRecorder::startRecorder() {
    settleWatchdog();
    mRecvPackCount = 0;
    {
        // The file is ready before the recording starts, so that it holds every chunk.
        std::lock_guard lk(mIOLock);
        inputIO.reset();
        mCachePath = FileUtils::createCacheFile(CACHE_FILE_NAME).value_or("");
        if (!mCachePath.empty()) inputIO.reset(std::fopen(mCachePath.c_str(), "ab"));
        NVLOG_LI("recorder input io:%p, %d, %s", static_cast<void*>(inputIO.get()),
                 !mCachePath.empty() && ::access(mCachePath.c_str(), W_OK) == 0, mCachePath.c_str());
    }
    _innerStartRecorder();
    startWatchdog();
    NVLOG_LI("NvLocalRecorder: start");
    return mIsRecordStart;
}

bool NvLocalRecorder::_innerStartRecorder() {
    const int status = nvrecorder_start_record_buffers(recorder.get(), nullptr, kSampleRate, kChannels,
                                                       &NvLocalRecorder::nvrecorder_buffer_call_back, this, kBufferMs);
    mIsRecordStart = status == 0;
    NVLOG_LI("NvLocalRecorder: start state: %d", status);
    return mIsRecordStart;
}

void NvLocalRecorder::_innerStopRecorder() {
    mIsRecordStart = false;
    mRecvPackCount = 0;
    const int status = nvrecorder_stop_record(recorder.get());
    NVLOG_LI("NvLocalRecorder: stop state: %d", status);
}

void NvLocalRecorder::stopRecorder() {
    // The watchdog goes first, so that no restart it planned can follow the stop.
    settleWatchdog();
    _innerStopRecorder();
    {
        std::lock_guard lk(mIOLock);
        inputIO.reset();
    }
    NVLOG_LI("NvLocalRecorder: stop");
}

void NvLocalRecorder::pauseRecorder() {
    mIsRecordStart = false;
    settleWatchdog();
    nvrecorder_pause_record(recorder.get());
    NVLOG_LI("NvLocalRecorder: pause");
}

void NvLocalRecorder::resumeRecorder() {
    mIsRecordStart = true;
    settleWatchdog();
    nvrecorder_resume_record(recorder.get());
    NVLOG_LI("NvLocalRecorder: resume");
}

void NvLocalRecorder::startWatchdog() {
    std::lock_guard lk(mTimerLock);
    mRecorderTimer = std::make_unique<LmGCDTimer>();
    auto life = mLife;
    // The generation of this watchdog: a tick or restart of it that runs after a drop does nothing.
    const std::uint64_t generation = mWatchGeneration;
    mRecorderTimer->startGCDTimer(
        kWatchdogDurationMs, kWatchdogPeriodMs, [] {},
        [life, generation](std::int64_t) {
            std::lock_guard lk(life->m);
            if (life->self) life->self->onWatchdogTick(generation);
        });
}

void NvLocalRecorder::dropWatchdog() {
    std::unique_ptr<LmGCDTimer> timer;
    {
        std::lock_guard lk(mTimerLock);
        ++mWatchGeneration;
        timer = std::move(mRecorderTimer);
        if (mRestartService && mRestartId) mRestartService->cancel(mRestartId);
        mRestartId = 0;
        mRestartService.reset();
    }
    if (timer) timer->stopGCDTimer();
}

void NvLocalRecorder::onWatchdogTick(std::uint64_t generation) {
    if (mWatchGeneration != generation) return;
    const std::int64_t count = mRecvPackCount;
    if (count >= kEnoughPackets) {
        NVLOG_LI("NvLocalRecorder detect timeout, has received package count: %ld", static_cast<long>(count));
        dropWatchdog();
        return;
    }
    NVLOG_LW("!!!!===NvLocalRecorder: detect has no recorder data===!!!!");
    _innerStopRecorder();
    // Start again after a pause; the watchdog goes on to its next tick meanwhile. A stop, pause or
    // resume that dropped the watchdog while this tick worked voids the restart.
    std::lock_guard lk(mTimerLock);
    if (mWatchGeneration != generation) return;
    auto service = LmTimerService::shared();
    auto life = mLife;
    mRestartService = service;
    mRestartId = service->scheduleAt(service->nowMs() + kRestartPauseMs, [life, generation] {
        std::lock_guard lk(life->m);
        if (life->self && life->self->mWatchGeneration == generation) life->self->_innerStartRecorder();
    });
}

namespace {

// Channels 0 and 2 of each whole 8-byte frame of in, written to out (which may be in itself: each
// frame's 4 bytes land at or before where its 8 began); a trailing partial frame is dropped. The
// byte count written.
std::size_t pickChannelsZeroAndTwo(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    std::size_t o = 0;
    for (std::size_t i = 0; i + 7 < size; i += 8, o += 4) {
        const std::uint8_t c0a = in[i], c0b = in[i + 1], c2a = in[i + 4], c2b = in[i + 5];
        out[o] = c0a;
        out[o + 1] = c0b;
        out[o + 2] = c2a;
        out[o + 3] = c2b;
    }
    return o;
}

}  // namespace

void NvLocalRecorder::nvrecorder_call_back(void* userData, const void* bytes, std::uint32_t size) {
    auto* self = static_cast<NvLocalRecorder*>(userData);
    ++self->mRecvPackCount;
    self->mix.resize(size / 8 * 4);
    self->mix.resize(pickChannelsZeroAndTwo(static_cast<const std::uint8_t*>(bytes), size, self->mix.data()));
    self->handOver(self->mix);
}

void NvLocalRecorder::nvrecorder_buffer_call_back(void* userData, std::vector<std::uint8_t>&& buffer) {
    auto* self = static_cast<NvLocalRecorder*>(userData);
    ++self->mRecvPackCount;
    buffer.resize(pickChannelsZeroAndTwo(buffer.data(), buffer.size(), buffer.data()));
    self->handOver(buffer);
}

void NvLocalRecorder::handOver(std::vector<std::uint8_t>& chunk) {
    {
        // Before the block, which may take the chunk away.
        std::lock_guard lk(mIOLock);
        if (inputIO && !chunk.empty()) {
            std::fwrite(chunk.data(), 1, chunk.size(), inputIO.get());
            std::fflush(inputIO.get());
        }
    }
    std::shared_ptr<const RecorderBlock> block;
    {
        std::lock_guard lk(mBlockLock);
        block = recorderBlock;
    }
    if (block) (*block)(MIX_DATA_TYPE, std::move(chunk));
}

std::int64_t NvLocalRecorder::calDurationByData(const std::vector<std::uint8_t>* data) const {
    if (!data || dataCountPerSecond < 1) return 0;
    return static_cast<std::int64_t>(AudioUtils::calDurationByData(data, static_cast<std::uint64_t>(dataCountPerSecond)));
}

std::int64_t NvLocalRecorder::calDataByDuration(std::int64_t durationMs) const {
    return durationMs * dataCountPerSecond / 1000;
}

std::string NvLocalRecorder::cacheFilePath() const {
    std::lock_guard lk(mIOLock);
    return mCachePath;
}
