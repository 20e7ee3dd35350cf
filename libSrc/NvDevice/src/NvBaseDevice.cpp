#include "NvDevice/NvBaseDevice.h"

#include <algorithm>
#include <chrono>

#include "NvCommonLib/LmTimerService.h"
#include "NvCommonLib/NvLog.h"

// ---- DeviceSemaphore ----

void DeviceSemaphore::wait() {
    std::unique_lock lk(mMutex);
    mCv.wait(lk, [&] { return mCancelled || mCount > 0; });
    if (mCount > 0) --mCount;
}

void DeviceSemaphore::signal() {
    std::lock_guard lk(mMutex);
    ++mCount;
    mCv.notify_one();
}

void DeviceSemaphore::cancel() {
    std::lock_guard lk(mMutex);
    mCancelled = true;
    mCv.notify_all();
}

// ---- lifecycle ----

NvBaseDevice::NvBaseDevice() : mHid(NvHIDManager::sharedInstance()) {}

NvBaseDevice::~NvBaseDevice() {
    mGCDTimer.stopGCDTimer();
    if (mSemaphore) mSemaphore->cancel();
}

void NvBaseDevice::setHidManager(std::shared_ptr<NvHIDManager> hid) {
    std::lock_guard lk(mLock);
    mHid = std::move(hid);
}

void NvBaseDevice::setEventSink(std::weak_ptr<NvDeviceEventSink> sink) {
    std::lock_guard lk(mLock);
    mSink = std::move(sink);
}

std::shared_ptr<NvHIDManager> NvBaseDevice::hidManager() const {
    std::lock_guard lk(mLock);
    return mHid;
}

double NvBaseDevice::clockSeconds() const { return static_cast<double>(LmTimerService::shared()->nowMs()) / 1000.0; }

double NvBaseDevice::getCurrentTime() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

std::uint64_t NvBaseDevice::generation() const {
    std::lock_guard lk(mLock);
    return mGeneration;
}

void NvBaseDevice::resetLocked() {
    auto old = std::move(mSemaphore);
    mSemaphore = std::make_shared<DeviceSemaphore>();
    // Without the device nothing can end a wait (no reply, no watchdog, no detach to come): waits
    // of this generation pass at once until the attach starts a new one.
    if (!mIsConnected) mSemaphore->cancel();
    ++mGeneration;
    mWaitCount = 0;
    mPkgIndex = 0;
    mIsUpgrading = false;
    mGCDQueue = std::make_shared<LmGCDQueue>(queueName());
    mGCDTimer.stopGCDTimer();
    // Whatever waited in the old generation is let go; it must not hold up the new queue.
    mCacheQueue.clear(CommandEnd::RELEASED);
    if (old) old->cancel();
}

void NvBaseDevice::reset() {
    std::lock_guard lk(mLock);
    resetLocked();
}

void NvBaseDevice::startWatchdog() {
    std::weak_ptr<NvBaseDevice> weak = weak_from_this();
    mGCDTimer.startGCDTimer(LmGCDTimer::FOREVER, WATCHDOG_PERIOD_MS, nullptr, [weak](std::int64_t) {
        if (auto self = weak.lock()) self->checkNoResponseMsg();
    });
}

void NvBaseDevice::onUsbHidAttach() {
    mIsConnected = true;
    reset();
    startWatchdog();
}

void NvBaseDevice::onUsbHidDetach() {
    mGCDTimer.stopGCDTimer();
    mIsConnected = false;
    std::shared_ptr<DeviceSemaphore> sem;
    {
        std::lock_guard lk(mLock);
        sem = mSemaphore;
        // Every command waiting now ends (its entry stays until the next reset); commands sent
        // before the next attach end at once (see addEntry).
        mCacheQueue.finishAll(CommandEnd::DETACHED);
    }
    NVLOG_LD("semaphore_notify: %ld", static_cast<long>(mWaitCount.load()));
    if (sem) sem->cancel();
}

void NvBaseDevice::disconnect() {
    NVLOG_LI("%s", "disconnect");
    onUsbHidDetach();
    std::lock_guard lk(mLock);
    mCacheQueue.clear(CommandEnd::DETACHED);
}

void NvBaseDevice::clearAllCommand() {
    NVLOG_LI("%s", "clearAllCommand");
    reset();
    // Commands sent after this still need their resends and time-outs.
    if (isConnected()) startWatchdog();
}

// ---- pending commands and waits ----

std::shared_ptr<CommandWait> NvBaseDevice::addToCache(std::uint8_t type, const Bytes& frame,
                                                      std::uint8_t maxRetryCount) {
    auto entry = addEntry(std::nullopt, type, frame, maxRetryCount);
    return entry ? entry->waiter : nullptr;
}

std::optional<CacheData> NvBaseDevice::addEntry(std::optional<std::uint64_t> gen, std::uint8_t type, const Bytes& frame,
                                                std::uint8_t maxRetryCount) {
    std::lock_guard lk(mLock);
    if (gen && *gen != mGeneration) return std::nullopt;
    CacheData e = mCacheQueue.add(type, frame, maxRetryCount, clockSeconds());
    // Without the device nothing can end the command (no reply, no watchdog, no detach to come).
    if (!mIsConnected) e.waiter->finish(CommandEnd::DETACHED);
    return e;
}

CommandEnd NvBaseDevice::sendAndWait(std::uint64_t gen, std::uint8_t type, const Bytes& frame, const std::string& label,
                                     std::uint8_t maxRetry, bool keepOnFailure) {
    // Pending before the send, so a reply that comes at once finds its command.
    auto entry = addEntry(gen, type, frame, maxRetry);
    if (!entry) return CommandEnd::NOT_SENT;  // the generation has ended before it went out
    const bool sent = sendData(frame, label);
    {
        std::lock_guard lk(mLock);
        if (!sent && !keepOnFailure) {
            mCacheQueue.remove(entry->seq);
            return CommandEnd::NOT_SENT;
        }
        if (sent) mCacheQueue.markSent(entry->seq);
    }
    return waitFor(entry->waiter);
}

CommandEnd NvBaseDevice::waitFor(const std::shared_ptr<CommandWait>& waiter) {
    NVLOG_LD("semaphore_wait: %ld", static_cast<long>(mWaitCount.load()));
    --mWaitCount;
    const CommandEnd end = waiter->wait();
    ++mWaitCount;
    return end;
}

void NvBaseDevice::finishEntry(const CacheData& entry, CommandEnd how) {
    if (!entry.waiter) return;
    NVLOG_LD("semaphore_notify: %ld", static_cast<long>(mWaitCount.load()));
    entry.waiter->finish(how);
}

void NvBaseDevice::waitOn(const std::shared_ptr<DeviceSemaphore>& sem) {
    if (!sem) return;
    NVLOG_LD("semaphore_wait: %ld", static_cast<long>(mWaitCount.load()));
    --mWaitCount;
    sem->wait();
}

void NvBaseDevice::semaphoreWait() {
    std::shared_ptr<DeviceSemaphore> sem;
    {
        std::lock_guard lk(mLock);
        sem = mSemaphore;
    }
    waitOn(sem);
}

void NvBaseDevice::semaphoreNotify() {
    std::shared_ptr<DeviceSemaphore> sem;
    {
        std::lock_guard lk(mLock);
        sem = mSemaphore;
    }
    if (!sem) return;
    NVLOG_LD("semaphore_notify: %ld", static_cast<long>(mWaitCount.load()));
    ++mWaitCount;
    sem->signal();
}

bool NvBaseDevice::replaceIfPending(std::uint8_t type, const std::function<void()>& store) {
    std::lock_guard lk(mLock);
    // Only a command that has gone out answers a newer caller; one still being written may yet fail.
    const CacheData* pending = mCacheQueue.findSent(type);
    if (!pending) return false;
    NVLOG_LI("queryVersion Already In Queue: %s, Replace Callback.", pending->description().c_str());
    store();
    return true;
}

void NvBaseDevice::dispatchCommand(std::function<void(std::uint64_t)> work, std::function<void()> stale) {
    std::shared_ptr<LmGCDQueue> queue;
    std::uint64_t gen;
    {
        std::lock_guard lk(mLock);
        queue = mGCDQueue;
        gen = mGeneration;
    }
    auto self = shared_from_this();
    queue->dispatch_async([self, gen, work = std::move(work), stale = std::move(stale)] {
        if (self->generation() != gen) {
            if (stale) stale();
            return;
        }
        work(gen);
    });
}

void NvBaseDevice::checkNoResponseMsg() {
    for (;;) {
        PendingCommands::Pass pass;
        {
            std::lock_guard lk(mLock);
            pass = mCacheQueue.check(clockSeconds());
        }
        // Nothing below runs under the lock: listeners may issue commands from their callbacks.
        for (const auto& r : pass.resends) sendData(r.data, "Retry-" + r.printType());
        if (!pass.givenUp) return;
        const CacheData& dropped = *pass.givenUp;
        std::shared_ptr<NvDeviceEventSink> sink;
        VersionBlock block;
        {
            std::lock_guard lk(mLock);
            sink = mSink.lock();
            if (dropped.type == TYPE_GET_VERSION) block = mVersionBlock;
        }
        if (sink) sink->onUsbHidCMDTimeout(dropped.type);
        if (dropped.type == TYPE_UPGRADE_FEED) {
            mIsUpgrading = false;
        } else if (dropped.type == TYPE_UPGRADE_END) {
            failUpgrade(true);  // no verdict will come: the listener must not wait for ever
        } else if (block) {
            block(false, {});
        }
        finishEntry(dropped, CommandEnd::GIVEN_UP);
    }
}

bool NvBaseDevice::sendData(const Bytes& frame, const std::string& description) {
    auto hid = hidManager();
    return hid && hid->sendData(frame, deviceType(), description);
}

bool NvBaseDevice::sendData(const Bytes& frame, std::uint64_t type, const std::string& description,
                            bool printOriginData, bool isAsync) {
    auto hid = hidManager();
    return hid && hid->sendData(frame, type, description, printOriginData, isAsync);
}

// ---- commands ----

void NvBaseDevice::sendQuery(std::uint8_t type, const std::string& label, const char* refusal,
                             std::function<void()> store, std::function<void()> fail,
                             std::function<void()> failStored) {
    if (isUpgrading()) {
        NVLOG_LW("%s", refusal);
        fail();
        return;
    }
    if (replaceIfPending(type, store)) return;
    dispatchCommand(
        [this, type, label, store, fail, failStored](std::uint64_t gen) {
            withLock(store);
            switch (sendAndWait(gen, type, generate(type, {}), label, DEFAULT_MAX_RETRY, false)) {
                case CommandEnd::NOT_SENT: fail(); break;
                // The device went away: whoever holds the answer hears that it will not come.
                case CommandEnd::DETACHED: failStored(); break;
                default: break;
            }
        },
        fail);
}

void NvBaseDevice::queryVersion(VersionBlock block) {
    sendQuery(
        TYPE_GET_VERSION, "TYPE_GET_VERSION", "INVALID queryVersion, Current is isUpgrading",
        [this, block] { mVersionBlock = block; },
        [block] {
            if (block) block(false, {});
        },
        [this] {
            if (auto stored = mBlockDeviceVersion()) stored(false, {});
        });
}

void NvBaseDevice::syncLightState(std::int8_t state, Runnable runnable) {
    dispatchCommand(
        [this, state, runnable](std::uint64_t gen) {
            const Bytes body{static_cast<std::uint8_t>(state != 0 ? 1 : 0)};
            sendAndWait(gen, TYPE_SET_LIGHT_STATE, generate(TYPE_SET_LIGHT_STATE, body), "syncLightState", 1, false);
            if (runnable) runnable();
        },
        [runnable] {
            if (runnable) runnable();
        });
}

// ---- replies ----

std::optional<CacheData> NvBaseDevice::takeAnswered(std::uint8_t type, const Bytes& frame) {
    std::function<bool(const CacheData&)> accepts;
    // Every firmware packet has the same type: an acknowledgement answers only the packet of its
    // index, so a late one for an earlier, resent packet cannot end the wait of the next.
    if (type == TYPE_UPGRADE_FEED) {
        const std::int16_t ack = feedAckIndex(frame);
        accepts = [ack](const CacheData& c) { return sentPacketIndex(c.data) == ack; };
    }
    std::lock_guard lk(mLock);
    auto removed = mCacheQueue.take(type, accepts);
    if (removed) NVLOG_LI("DEBUG: remove success cmd: %s", removed->description().c_str());
    return removed;
}

void NvBaseDevice::parser(const Bytes& data) {
    ReceivedFrame f;
    switch (checkReceivedFrame(data.data(), data.size(), reportId(), &f)) {
        case FrameCheck::TOO_SHORT: NVLOG_LI("Invalid data len!!! %ld", static_cast<long>(data.size())); return;
        case FrameCheck::BAD_HEADER: NVLOG_LI("%s", "Invalid data Header!!! "); return;
        case FrameCheck::OK: break;
    }
    // Devices differ in what they sum: a checksum that does not match is noted, the frame processed.
    if (!f.checksumMatches) {
        NVLOG_LI("Invalid data checksum!!! %s", hexDataText(Bytes(data.begin(), data.begin() + 6)).c_str());
    }
    const std::uint8_t type = f.type;
    const std::optional<CacheData> removed = takeAnswered(type, data);
    const bool answered = removed.has_value();

    switch (type) {
        case TYPE_GET_VERSION: onVersionReply(data, answered); break;
        case TYPE_UPGRADE_BEGIN: mPkgIndex = 0; break;
        case TYPE_UPGRADE_FEED:
            if (f.body && f.body->size() == 1) NVLOG_LW("recv Invalid FEED Data: %s", hexDataText(data).c_str());
            if (answered) {
                mPkgIndex = feedAckIndex(data);
            } else {
                NVLOG_LW("recv FEED for packet %d, not the packet waiting: ignored", feedAckIndex(data));
            }
            break;
        case TYPE_UPGRADE_END:
            if (answered) onUpgradeEndReply(frameByte(data, 6));
            break;
        case TYPE_REPORT_START:
        case TYPE_SET_LIGHT_STATE: break;
        default: handleModelReply(type, data, answered); break;
    }
    NVLOG_LI("%s", replyText(type, data, f.body).c_str());
    std::shared_ptr<NvDeviceEventSink> sink;
    {
        std::lock_guard lk(mLock);
        sink = mSink.lock();
    }
    if (sink) sink->onUsbHidRespCMD(type, f.body);
    // Only the reply to a command that was waiting ends its wait: a late or repeated reply must
    // not let the next command start while another one is out.
    if (removed) finishEntry(*removed, CommandEnd::ANSWERED);
}

void NvBaseDevice::onVersionReply(const Bytes& frame, bool answered) {
    const std::size_t count = frameByte(frame, FRAME_HEADER_SIZE);
    DeviceInfoList list;
    if (count > 0) {
        list = parserVersion(frame);
    } else {
        auto unit = std::make_shared<DeviceInfo>();
        unit->mDeviceName = syntheticName();
        unit->mVersion = "";
        unit->mSN = "";
        list.push_back(unit);
        NVLOG_LW("%s", "WARNING: Current USB Not Connected Heron Major Device");
    }
    onVersionCount(count);
    VersionBlock block;
    {
        std::lock_guard lk(mLock);
        mUnits = list;
        if (answered) block = mVersionBlock;
    }
    if (block) block(true, list);
}

// ---- accessors ----

std::vector<CacheData> NvBaseDevice::cacheQueue() const {
    std::lock_guard lk(mLock);
    return mCacheQueue.entries();
}

DeviceInfoList NvBaseDevice::mDeviceList() const {
    std::lock_guard lk(mLock);
    return mUnits;
}

NvBaseDevice::VersionBlock NvBaseDevice::mBlockDeviceVersion() const {
    std::lock_guard lk(mLock);
    return mVersionBlock;
}

std::shared_ptr<HIDUpgradeProtocol> NvBaseDevice::upgradeProtocol() const {
    std::lock_guard lk(mLock);
    return mUpgradeProtocol.lock();
}
