#include "AudioCore/SpecDeviceRecorder.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr double TARGET_RATE = 16000.0;
// A record of the intake: the side (one byte, then three unused), the length (32 bits), the
// samples; eight bytes keep the samples 16-bit aligned.
constexpr std::size_t RECORD_HEADER = 8;
// What the intake keeps of its storage between takes: a few seconds of both sides. A queue that fell
// behind for longer gives the rest back once it has caught up.
constexpr std::size_t INTAKE_KEPT = 256 * 1024;

std::int64_t wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string statusText(int status) {
    return status == 0 ? std::string("SUCCESS") : "FAILED!!! Code = " + std::to_string(status);
}

}  // namespace

SpecDeviceRecorder::SpecDeviceRecorder(HostFactory hostFactory, SleepFunction sleep)
    : mHostFactory(std::move(hostFactory)),
      mSleep(sleep ? std::move(sleep) : SleepFunction([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })),
      reSampleFormat(CAStreamBasicDescription::int16Mono(TARGET_RATE)),
      mEmit([this](const RecorderChunk& chunk) { emitChunk(chunk); }) {}

SpecDeviceRecorder::~SpecDeviceRecorder() {
    mLmGCDQueue.dispatch_sync([this] {
        if (mSpecRecorderState != STATE_IDLE) {
            mSpecRecorderState = STATE_IDLE;
            ++mRunGeneration;
        }
        for (Side* s : {&mVirtual, &mDevice}) {
            if (!s->host) continue;
            s->host->Destroy();
            s->host.reset();
        }
    });
    // Audio handed over while the hosts went down is queued behind; let it run (and be dropped)
    // before the members go.
    mLmGCDQueue.dispatch_sync([] {});
}

void SpecDeviceRecorder::printLog(const std::string& text) {
    if (mLogBlock) mLogBlock(text);
}

void SpecDeviceRecorder::startRecorderWithDevice(const AudioDeviceInfo& device, const AudioDeviceInfo& virtualDevice,
                                                 InitBlock initBlock, BufferBlock bufferBlock, LogBlock logBlock) {
    mLmGCDQueue.dispatch_async([this, device, virtualDevice, initBlock = std::move(initBlock),
                                bufferBlock = std::move(bufferBlock), logBlock = std::move(logBlock)]() mutable {
        if (mSpecRecorderState == STATE_RUNNING) {
            printLog("ignore startRecorder, already Running!!!");
            return;
        }
        mRecorderInitBlock = std::move(initBlock);
        mRecorderBufferBlock = std::move(bufferBlock);
        mLogBlock = std::move(logBlock);
        start(device, virtualDevice);
    });
}

void SpecDeviceRecorder::start(const AudioDeviceInfo& device, const AudioDeviceInfo& virtualDevice) {
    for (auto [s, input, name] : {std::tuple{&mDevice, &device, "Delete DeviceInput Audio"},
                                  std::tuple{&mVirtual, &virtualDevice, "Delete VirtualInput Audio"}}) {
        if (s->input && s->input->deviceId != input->deviceId && s->host) {
            printLog(name);
            s->host->Destroy();
        }
    }
    mDevice.input = device;
    mVirtual.input = virtualDevice;

    // A new run: nothing of an earlier one may reach it, and a side that is not recorded keeps nothing.
    ++mRunGeneration;
    mPairer.resetData();
    mPairer.setEnabled(device.enable, virtualDevice.enable);

    int deviceStatus = 0;
    int virtualStatus = 0;
    if (device.enable) {
        deviceStatus = createSide(mDevice, device);
        printLog("create device audio recorder : " + statusText(deviceStatus));
    }
    if (virtualDevice.enable) {
        virtualStatus = createSide(mVirtual, virtualDevice);
        printLog("create virtual audio recorder: " + statusText(virtualStatus));
    }

    // Every side that was created records, even when the other failed: its audio goes out with the
    // failed side's channel silent. Audio arrives on the queue behind this task, so the init
    // callback still comes before any chunk.
    const bool deviceReady = device.enable && deviceStatus == 0;
    const bool virtualReady = virtualDevice.enable && virtualStatus == 0;
    const bool anyEnabled = device.enable || virtualDevice.enable;
    std::int64_t t0 = wallClockMs(), t1 = t0, t2 = t0;
    if (deviceReady || virtualReady || !anyEnabled) {
        mSpecRecorderState = STATE_RUNNING;
        if (virtualReady) {
            const int status = mVirtual.host->Start();
            if (status != 0) {
                printLog("start virtual audio recorder: " + statusText(status));
                virtualStatus = status;
            }
        }
        t1 = wallClockMs();
        if (deviceReady) {
            const int status = mDevice.host->Start();
            if (status != 0) {
                printLog("start device audio recorder : " + statusText(status));
                deviceStatus = status;
            }
        }
        t2 = wallClockMs();
    }
    const bool ok = deviceStatus == 0 && virtualStatus == 0;
    const bool recording = (device.enable && deviceStatus == 0) || (virtualDevice.enable && virtualStatus == 0) ||
                           !anyEnabled;
    if (!recording) {
        mSpecRecorderState = STATE_IDLE;
        ++mRunGeneration;
    }
    if (!ok) {
        char text[96];
        std::snprintf(text, sizeof text, "Spec Device Recorder init Failed! (%d, %d)", deviceStatus, virtualStatus);
        printLog(text);
    }
    if (recording) {
        char text[96];
        std::snprintf(text, sizeof text, "Spec Device Recorder init Success, cost: %lld, %lld",
                      static_cast<long long>(t1 - t0), static_cast<long long>(t2 - t1));
        printLog(text);
    }
    if (mRecorderInitBlock) mRecorderInitBlock(ok, deviceStatus, virtualStatus);
}

int SpecDeviceRecorder::createSide(Side& s, const AudioDeviceInfo& input) {
    if (!s.host && mHostFactory) s.host = mHostFactory(s.which);
    if (!s.host) return -1;
    const int status = createWithRetryRecorder(*s.host, input.deviceId);
    Side* sp = &s;
    s.host->SetBlocks(
        [this, sp](bool started, const CAStreamBasicDescription& format) {
            if (started) {
                sp->stream.store(std::make_shared<Stream>(format));
            } else {
                // The capture ended (a stop, or the stream starts again, maybe at another rate): what
                // the converter still holds belongs to this run and follows the audio before it.
                endStream(*sp);
            }
        },
        [this, sp](const float* samples, std::uint32_t frames, std::int64_t) { onAudio(*sp, samples, frames); });
    return status;
}

int SpecDeviceRecorder::createWithRetryRecorder(CAPlayThroughHost& host, std::uint32_t deviceId) {
    int status = -1;
    for (int attempt = 0; attempt < CREATE_RETRY_COUNT; ++attempt) {
        status = host.Create(deviceId);
        if (status == 0) return 0;
        printLog("create audio recorder with: " + std::to_string(deviceId) + ", " + statusText(status));
        host.Destroy();
        mSleep(CREATE_RETRY_DELAY);
    }
    return status;
}

void SpecDeviceRecorder::onAudio(Side& s, const float* samples, std::uint32_t frames) {
    const std::shared_ptr<Stream> stream = s.stream.load();
    if (!stream) return;
    toIntake(s, [&](Bytes& out) { stream->convert.audioConvert(samples, frames, stream->originFormat, reSampleFormat, out); });
}

void SpecDeviceRecorder::endStream(Side& s) {
    const std::shared_ptr<Stream> stream = s.stream.exchange(nullptr);
    if (!stream) return;
    toIntake(s, [&](Bytes& out) { stream->convert.flush(out); });
}

template <class Convert>
void SpecDeviceRecorder::toIntake(Side& s, const Convert& convert) {
    // Read the run before the state: audio that saw a running state carries that run's number.
    const std::uint64_t generation = mRunGeneration;
    if (mSpecRecorderState != STATE_RUNNING) return;
    {
        std::lock_guard lk(mIntakeLock);
        if (mIntakeGeneration != generation) {
            mIntake.clear();
            mIntakeGeneration = generation;
        }
        const std::size_t at = mIntake.size();
        mIntake.resize(at + RECORD_HEADER);
        convert(mIntake);
        const auto length = static_cast<std::uint32_t>(mIntake.size() - at - RECORD_HEADER);
        if (length == 0) {
            mIntake.resize(at);
            return;
        }
        mIntake[at] = static_cast<std::uint8_t>(s.which == RecorderSide::DEVICE ? 0 : 1);
        std::memcpy(mIntake.data() + at + 4, &length, sizeof length);
    }
    // One wake-up covers everything taken in until the queue runs it.
    if (!mDrainPosted.exchange(true)) mLmGCDQueue.dispatch_async([this] { drainIntake(false); });
}

void SpecDeviceRecorder::drainIntake(bool ending) {
    mDrainPosted = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lk(mIntakeLock);
        mDraining.swap(mIntake);
        mIntake.clear();
        generation = mIntakeGeneration;
    }
    const bool current = generation == mRunGeneration && (ending || mSpecRecorderState == STATE_RUNNING);
    for (std::size_t at = 0; current && at + RECORD_HEADER <= mDraining.size();) {
        const RecorderSide which = mDraining[at] == 0 ? RecorderSide::DEVICE : RecorderSide::VIRTUAL;
        std::uint32_t length = 0;
        std::memcpy(&length, mDraining.data() + at + 4, sizeof length);
        at += RECORD_HEADER;
        mPairer.append(which, mDraining.data() + at, length, mEmit);
        at += length;
    }
    mDraining.clear();
    if (mDraining.capacity() > INTAKE_KEPT) Bytes().swap(mDraining);
}

void SpecDeviceRecorder::emitChunk(const RecorderChunk& chunk) {
    if (mRecorderBufferBlock) mRecorderBufferBlock(BUFFER_TYPE_MERGED, chunk);
}

// On the queue. The sides are stopped while the run still counts as running, so what they deliver
// up to their stop is kept and no audio thread is inside a converter any more; then what they
// captured, and what their converters still hold, goes out in whole chunks.
void SpecDeviceRecorder::endRun(std::uint32_t nextState, const char* logLine) {
    printLog(logLine);
    stopSides();
    mSpecRecorderState = nextState;
    drainIntake(true);
    // A side whose host did not report its stop: its converter's look-ahead all the same.
    for (Side* s : {&mVirtual, &mDevice}) {
        const std::shared_ptr<Stream> stream = s->stream.exchange(nullptr);
        if (!stream) continue;
        const Bytes tail = stream->convert.flush();
        mPairer.append(s->which, tail, mEmit);
    }
    ++mRunGeneration;
    resetData();
}

void SpecDeviceRecorder::stopSides() {
    if (mVirtual.host) mVirtual.host->Stop();
    if (mDevice.host) mDevice.host->Stop();
}

void SpecDeviceRecorder::resetData() {
    printLog("resetData");
    mPairer.resetData();
}

bool SpecDeviceRecorder::stopRecorder() {
    mLmGCDQueue.dispatch_sync([this] {
        if (mSpecRecorderState == STATE_IDLE) return;
        endRun(STATE_IDLE, "stopRecorder");
    });
    return true;
}

void SpecDeviceRecorder::pauseRecorder() {
    mLmGCDQueue.dispatch_sync([this] {
        if (mSpecRecorderState != STATE_RUNNING) return;
        endRun(STATE_PAUSED, "pauseRecorder");
    });
}

void SpecDeviceRecorder::resumeRecorder() {
    mLmGCDQueue.dispatch_sync([this] {
        if (mSpecRecorderState != STATE_PAUSED) return;
        ++mRunGeneration;
        mSpecRecorderState = STATE_RUNNING;
        printLog("resumeRecorder");
        if (mVirtual.input && mVirtual.input->enable && mVirtual.host) mVirtual.host->Start();
        if (mDevice.input && mDevice.input->enable && mDevice.host) mDevice.host->Start();
    });
}
