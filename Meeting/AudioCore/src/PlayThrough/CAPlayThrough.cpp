/*
 * Records one device as mono float samples at the device's own rate and hands them to a data
 * block, while a state block hears when each stream begins and ends. Init() comes first; Start(),
 * Stop() and restarts then change the stream on mQueue, while audio arrives through the stream's
 * callback. A move, a failure, a resume or a new device rate queues a restart, and
 * mStreamGeneration tells whether that restart still concerns the present stream. The host at the
 * end owns one recorder at a time and keeps the blocks, so that it can hand them to a replacement.
 */
#include "AudioCore/CAPlayThrough.h"

#include <pulse/def.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "NvCommonLib/NvLog.h"
#include "NvPlatformAudio/AudioSystem.h"

namespace {

// The buffer holds this much audio; a longer delivery is handed on in pieces.
constexpr std::uint32_t RENDER_BUFFER_MS = 500;

void printError(long status, const char* file, int line) {
    NvLog::e("CAPlayThrough Error: " + std::to_string(status) + " ->  " + file + ":  " + std::to_string(line));
}

}  // namespace

// Hears of the recorded device's changes (on the main thread) and asks its recorder to start again
// when the device's rate is no longer the one recorded. Detached before the recorder goes.
class CAPlayThrough::FormatWatch final : public nvaudio::AudioSystemListener {
public:
    explicit FormatWatch(CAPlayThrough* owner) : mOwner(owner) {}
    // Taking the lock waits for a notification in progress; later ones find no owner and return.
    void detach() {
        std::lock_guard lk(mLock);
        mOwner = nullptr;
    }
    void onDeviceChanged(const nvaudio::Device&, const nvaudio::Device& after) override {
        std::lock_guard lk(mLock);
        if (!mOwner || after.id != mOwner->GetDeviceId() || after.sampleRate == 0 || !mOwner->mRunning) return;
        // Other changes of the device leave the rate equal and are ignored; a recording at 48000
        // Hz restarts when the device goes to 44100.
        if (after.sampleRate != static_cast<std::uint32_t>(mOwner->clientFormat().mSampleRate)) {
            mOwner->scheduleRestart("the device's rate changed");
        }
    }

private:
    std::mutex mLock;
    CAPlayThrough* mOwner;
};

CAPlayThrough::CAPlayThrough() = default;

CAPlayThrough::~CAPlayThrough() {
    // The watch goes first, so that no rate change can queue a restart on an object being torn
    // down.
    if (mWatch) {
        mWatch->detach();
        nvaudio::AudioSystem::shared().removeListener(mWatch);
    }
    Stop();
    // A restart already queued finds the stream's generation changed and does nothing.
    mQueue.dispatch_sync([this] { stopStream(); });
}

int CAPlayThrough::Init(std::uint32_t deviceId) {
    auto& audio = nvaudio::AudioSystem::shared();
    if (!audio.isAvailable()) {
        printError(NO_SOUND_SERVER, __FILE__, __LINE__);
        return NO_SOUND_SERVER;
    }
    std::uint32_t id = deviceId;
    // Zero asks for the default input; its real id is stored, so later lookups stay with that
    // device.
    if (id == 0) {
        const auto input = audio.defaultInput();
        if (!input) {
            printError(-PA_ERR_NOENTITY, __FILE__, __LINE__);
            return -PA_ERR_NOENTITY;
        }
        id = input->id;
    }
    mDevice.init(id, true);
    const auto device = audio.deviceById(id);
    if (!device || device->sampleRate == 0) {
        printError(-PA_ERR_NOENTITY, __FILE__, __LINE__);
        return -PA_ERR_NOENTITY;
    }
    {
        std::lock_guard lk(mFormatLock);
        mClientFormat = CAStreamBasicDescription::floatMono(device->sampleRate);
    }
    // At 48000 Hz this is 24000 samples.
    mRenderBuffer.assign(static_cast<std::size_t>(device->sampleRate) * RENDER_BUFFER_MS / 1000, 0.0f);
    mInitialized = true;
    return 0;
}

CAStreamBasicDescription CAPlayThrough::clientFormat() const {
    std::lock_guard lk(mFormatLock);
    return mClientFormat;
}

void CAPlayThrough::SetBlocks(StateBlock stateBlock, DataBlock dataBlock) {
    // Both blocks are replaced as one constant object: a caller that has loaded it keeps that pair
    // alive, and never sees one old and one new block.
    mBlocks.store(std::make_shared<const Blocks>(Blocks{std::move(stateBlock), std::move(dataBlock)}));
}

void CAPlayThrough::SetLostBlock(CAPlayThroughHost::LostBlock lostBlock) {
    mLost.store(std::make_shared<const CAPlayThroughHost::LostBlock>(std::move(lostBlock)));
}

void CAPlayThrough::reportState(bool started, const CAStreamBasicDescription& format) {
    if (const auto blocks = mBlocks.load(); blocks && blocks->state) blocks->state(started, format);
}

int CAPlayThrough::Start() {
    if (!mInitialized || mRunning) return 0;
    if (!mWatch) {
        mWatch = std::make_shared<FormatWatch>(this);
        nvaudio::AudioSystem::shared().addListener(mWatch);
    }
    int status = 0;
    // Synchronous, so the captured status is set before the return, and in turn with any restart
    // on the queue.
    mQueue.dispatch_sync([&] {
        status = startStream();
        if (status != 0) {
            printError(status, __FILE__, __LINE__);
            return;
        }
        mRunning = true;
        reportState(true, clientFormat());
        // Last, so that the state block knows the format before the first audio; what the stream
        // delivers earlier is dropped by onData().
        mDelivering = true;
    });
    return status;
}

int CAPlayThrough::Stop() {
    if (!mInitialized || !mRunning) return 0;
    mQueue.dispatch_sync([&] {
        // A delivery in progress finishes before the stream goes, and counts.
        stopStream();
        // Cleared only after the stream has stopped, since onData() drops audio once this is
        // false. The state block then hears of the end after the last samples.
        mRunning = false;
        reportState(false, clientFormat());
    });
    return 0;
}

bool CAPlayThrough::IsRunning() const { return mRunning && mStream.isRunning(); }

int CAPlayThrough::startStream() {
    // Makes restarts queued for the previous stream stale.
    ++mStreamGeneration;
    mSuspended = false;
    // Sample positions count from zero in each new stream.
    mSampleTime = 0;
    nvaudio::RecordOptions options;
    options.deviceId = mDevice.deviceId;
    options.format = nvaudio::SampleFormat::Float32;
    options.sampleRate = static_cast<std::uint32_t>(clientFormat().mSampleRate);
    options.channels = 1;
    options.streamName = "CantoraDesk input recorder";
    options.onData = [this](const std::uint8_t* data, std::size_t size) { onData(data, size); };
    options.onMoved = [this](const std::string& source) {
        NVLOG_LI("capture stream of %u moved to %s", mDevice.deviceId, source.c_str());
        scheduleRestart("moved");
    };
    options.onFailed = [this](const std::string& reason) {
        NVLOG_LW("capture stream of %u failed: %s", mDevice.deviceId, reason.c_str());
        scheduleRestart("failed");
    };
    options.onSuspended = [this](bool suspended) {
        // The device comes back from a suspension possibly at another rate: start again then.
        if (suspended) {
            mSuspended = true;
        } else if (mSuspended.exchange(false)) {
            scheduleRestart("resumed after a suspension");
        }
    };
    return mStream.start(options);
}

void CAPlayThrough::stopStream() {
    ++mStreamGeneration;
    mStream.stop();
    // After the stop, so that the last delivery still passes.
    mDelivering = false;
}

// Only queues the work, because the caller may be inside a callback of the stream that has to
// stop, or hold the FormatWatch lock. Delivery ends at once, so audio that comes before the
// restart is dropped.
void CAPlayThrough::scheduleRestart(const char* why) {
    NVLOG_LI("capture stream of %u: %s, starting it again", mDevice.deviceId, why);
    mDelivering = false;
    // Several reports about one stream lead to one restart. If two carry 3, the first restart
    // raises the number to 4 on stopping and 5 on starting, and the second finds that 3 no longer
    // matches.
    const std::uint64_t generation = mStreamGeneration;
    mQueue.dispatch_async([this, generation] { restartStream(generation); });
}

void CAPlayThrough::restartStream(std::uint64_t generation) {
    if (generation != mStreamGeneration || !mRunning) return;
    const CAStreamBasicDescription before = clientFormat();
    stopStream();
    const auto device = nvaudio::AudioSystem::shared().deviceById(mDevice.deviceId);
    if (device && device->sampleRate != 0) {
        mDevice.init(mDevice.deviceId, true);
        // The lock ends with this block: startStream() reads the format through clientFormat(),
        // which takes it too. If the device is not found, the old format is tried again.
        std::lock_guard lk(mFormatLock);
        mClientFormat = CAStreamBasicDescription::floatMono(device->sampleRate);
    }
    // The buffer keeps its size: a delivery at a higher rate goes out in more pieces.
    const int status = startStream();
    ++mRestarts;
    // The new stream may already run here, but mDelivering is still false, so no samples come
    // between the end of the old format and the start of the new one.
    reportState(false, before);
    if (status != 0) {
        printError(status, __FILE__, __LINE__);
        NVLOG_LE("capture stream of %u is lost: %d", mDevice.deviceId, status);
        // There is no further attempt: the recorder counts as stopped before the lost block is
        // called with the status.
        mRunning = false;
        if (const auto lost = mLost.load(); lost && *lost) (*lost)(status);
        return;
    }
    reportState(true, clientFormat());
    mDelivering = true;
}

void CAPlayThrough::onData(const std::uint8_t* bytes, std::size_t size) {
    if (!mDelivering || !mRunning) return;
    const auto blocks = mBlocks.load();
    // An empty buffer must not get past this line: each piece would hold zero frames and the loop
    // would never end.
    if (!blocks || !blocks->data || mRenderBuffer.empty()) return;
    std::size_t frames = size / sizeof(float);
    while (frames > 0) {
        // With a buffer of 24000, a delivery of 60000 frames goes out as 24000, 24000 and 12000,
        // at positions 0, 24000 and 48000 in a new stream.
        const std::size_t n = std::min(frames, mRenderBuffer.size());
        std::memcpy(mRenderBuffer.data(), bytes, n * sizeof(float));
        // The next piece overwrites the buffer, so the block has to use or copy the samples before
        // it returns.
        blocks->data(mRenderBuffer.data(), static_cast<std::uint32_t>(n), mSampleTime);
        mSampleTime += static_cast<std::int64_t>(n);
        bytes += n * sizeof(float);
        frames -= n;
    }
}

// ---- host ----

int SoundServerPlayThroughHost::Create(std::uint32_t deviceId) {
    Destroy();
    mRecorder = std::make_unique<CAPlayThrough>();
    if (mLostBlock) mRecorder->SetLostBlock(mLostBlock);
    return mRecorder->Init(deviceId);
}

void SoundServerPlayThroughHost::Destroy() {
    if (!mRecorder) return;
    mRecorder->Stop();
    mRecorder.reset();
}

void SoundServerPlayThroughHost::SetLostBlock(LostBlock lostBlock) {
    mLostBlock = std::move(lostBlock);
    if (mRecorder) mRecorder->SetLostBlock(mLostBlock);
}

void SoundServerPlayThroughHost::SetBlocks(StateBlock stateBlock, DataBlock dataBlock) {
    // Without a recorder the blocks are not even remembered, so Create() has to come first.
    if (!mRecorder) return;
    mStateBlock = stateBlock;
    mDataBlock = dataBlock;
    mRecorder->SetBlocks(std::move(stateBlock), std::move(dataBlock));
}

int SoundServerPlayThroughHost::Start() { return mRecorder ? mRecorder->Start() : 0; }

int SoundServerPlayThroughHost::Stop() { return mRecorder ? mRecorder->Stop() : 0; }

void SoundServerPlayThroughHost::Restart() {
    if (!mRecorder) return;
    // Read before Destroy(), which takes the recorder and its id away.
    const std::uint32_t id = mRecorder->GetDeviceId();
    Destroy();
    if (Create(id) != 0) return;
    // The new recorder has no blocks yet; they must be in place before Start() reports the state.
    mRecorder->SetBlocks(mStateBlock, mDataBlock);
    Start();
}

std::unique_ptr<CAPlayThroughHost> SoundServerPlayThroughHost::make(RecorderSide) {
    return std::make_unique<SoundServerPlayThroughHost>();
}
