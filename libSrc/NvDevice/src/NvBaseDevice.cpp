#include "NvDevice/NvBaseDevice.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "NvCommonLib/LmTimerService.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

namespace {

// Hex in groups of four bytes, the way the logs show byte blocks: "<a0b1c2d3 e4f5>".
std::string dataText(const Bytes& data) {
    std::string hex = HexUtils::HexString(data);
    std::string out = "<";
    for (std::size_t i = 0; i < hex.size(); i += 8) {
        if (i) out += ' ';
        out += hex.substr(i, 8);
    }
    return out + ">";
}

}  // namespace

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

std::string CacheData::description() const {
    return "{type:" + printType() + ", cnt:" + std::to_string(retryCount) + ", data:" + dataText(data) + "}";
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
    mCacheQueue.clear();
    // Whatever waited in the old generation is let go; it must not hold up the new queue.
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
    }
    NVLOG_LD("semaphore_notify: %ld", static_cast<long>(mWaitCount.load()));
    // Every wait of this generation ends now, and later ones do not block until the next attach.
    if (sem) sem->cancel();
}

void NvBaseDevice::disconnect() {
    NVLOG_LI("%s", "disconnect");
    onUsbHidDetach();
    std::lock_guard lk(mLock);
    mCacheQueue.clear();
}

void NvBaseDevice::clearAllCommand() {
    NVLOG_LI("%s", "clearAllCommand");
    reset();
    // Commands sent after this still need their resends and time-outs.
    if (isConnected()) startWatchdog();
}

// ---- pending commands and waits ----

std::shared_ptr<DeviceSemaphore> NvBaseDevice::addToCache(std::uint8_t type, const Bytes& frame,
                                                          std::uint8_t maxRetryCount) {
    auto entry = addEntry(std::nullopt, type, frame, maxRetryCount);
    return entry ? entry->semaphore : nullptr;
}

std::optional<CacheData> NvBaseDevice::addEntry(std::optional<std::uint64_t> gen, std::uint8_t type, const Bytes& frame,
                                                std::uint8_t maxRetryCount) {
    std::lock_guard lk(mLock);
    if (gen && *gen != mGeneration) return std::nullopt;
    auto it = std::find_if(mCacheQueue.begin(), mCacheQueue.end(), [&](const CacheData& c) { return c.type == type; });
    if (it != mCacheQueue.end()) {
        NVLOG_LI("WARNING: already exist cmd, remove it!!! %s", it->description().c_str());
        mCacheQueue.erase(it);
    }
    CacheData e = CacheData::initWithType(type, {});
    e.maxRetry = maxRetryCount;
    e.ts = clockSeconds();
    e.seq = mNextSeq++;
    e.semaphore = mSemaphore;
    CacheData copy = e;  // the caller's handle, without the frame
    e.data = frame;
    mCacheQueue.push_back(std::move(e));
    return copy;
}

bool NvBaseDevice::sendAndWait(std::uint64_t gen, std::uint8_t type, const Bytes& frame, const std::string& label,
                               std::uint8_t maxRetry, bool keepOnFailure) {
    // Pending before the send, so a reply that comes at once finds its command.
    auto entry = addEntry(gen, type, frame, maxRetry);
    if (!entry) return false;  // the generation has ended
    const bool sent = sendData(frame, label);
    {
        std::lock_guard lk(mLock);
        auto it = std::find_if(mCacheQueue.begin(), mCacheQueue.end(),
                               [&](const CacheData& c) { return c.seq == entry->seq; });
        if (!sent && !keepOnFailure) {
            if (it != mCacheQueue.end()) mCacheQueue.erase(it);
            return false;
        }
        if (sent && it != mCacheQueue.end()) it->sent = true;
    }
    waitOn(entry->semaphore);
    return true;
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

void NvBaseDevice::releaseEntry(const CacheData& entry) {
    if (!entry.semaphore) return;
    NVLOG_LD("semaphore_notify: %ld", static_cast<long>(mWaitCount.load()));
    ++mWaitCount;
    entry.semaphore->signal();
}

bool NvBaseDevice::replaceIfPending(std::uint8_t type, const std::function<void()>& store) {
    std::lock_guard lk(mLock);
    // Only a command that has gone out answers a newer caller; one still being written may yet fail.
    auto it = std::find_if(mCacheQueue.begin(), mCacheQueue.end(),
                           [&](const CacheData& c) { return c.type == type && c.sent; });
    if (it == mCacheQueue.end()) return false;
    NVLOG_LI("queryVersion Already In Queue: %s, Replace Callback.", it->description().c_str());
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
        std::vector<CacheData> resends;
        std::optional<CacheData> dropped;
        {
            std::lock_guard lk(mLock);
            const double now = clockSeconds();
            for (auto it = mCacheQueue.begin(); it != mCacheQueue.end(); ++it) {
                if (now - it->ts < RETRY_INTERVAL_SECONDS) continue;
                if (it->retryCount < it->maxRetry) {
                    it->ts = now;
                    ++it->retryCount;
                    resends.push_back(*it);
                    continue;
                }
                NVLOG_LI("WARNING: remove retry failed data!!! %s", it->description().c_str());
                dropped = std::move(*it);
                mCacheQueue.erase(it);
                break;
            }
        }
        // Nothing below runs under the lock: listeners may issue commands from their callbacks.
        for (const auto& r : resends) sendData(r.data, "Retry-" + r.printType());
        if (!dropped) return;
        std::shared_ptr<NvDeviceEventSink> sink;
        VersionBlock block;
        {
            std::lock_guard lk(mLock);
            sink = mSink.lock();
            if (dropped->type == TYPE_GET_VERSION) block = mVersionBlock;
        }
        if (sink) sink->onUsbHidCMDTimeout(dropped->type);
        if (dropped->type == TYPE_UPGRADE_FEED) {
            mIsUpgrading = false;
        } else if (dropped->type == TYPE_UPGRADE_END) {
            failUpgrade(true);  // no verdict will come: the listener must not wait for ever
        } else if (block) {
            block(false, {});
        }
        releaseEntry(*dropped);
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
                             std::function<void()> store, std::function<void()> fail) {
    if (isUpgrading()) {
        NVLOG_LW("%s", refusal);
        fail();
        return;
    }
    if (replaceIfPending(type, store)) return;
    dispatchCommand(
        [this, type, label, store, fail](std::uint64_t gen) {
            withLock(store);
            if (!sendAndWait(gen, type, generate(type, {}), label, DEFAULT_MAX_RETRY, false)) fail();
        },
        fail);
}

void NvBaseDevice::queryVersion(VersionBlock block) {
    sendQuery(
        TYPE_GET_VERSION, "TYPE_GET_VERSION", "INVALID queryVersion, Current is isUpgrading",
        [this, block] { mVersionBlock = block; },
        [block] {
            if (block) block(false, {});
        });
}

void NvBaseDevice::postUpgrade(const std::shared_ptr<HIDUpgradeProtocol>& listener,
                               std::function<void(HIDUpgradeProtocol&)> call, bool forget) {
    if (!listener) return;
    std::weak_ptr<HIDUpgradeProtocol> weakListener = listener;
    std::weak_ptr<NvBaseDevice> weakSelf = weak_from_this();
    MainQueue::post([weakListener, weakSelf, call, forget] {
        auto l = weakListener.lock();
        if (!l) return;
        call(*l);
        if (!forget) return;
        if (auto self = weakSelf.lock()) {
            std::lock_guard lk(self->mLock);
            if (self->mUpgradeProtocol.lock() == l) self->mUpgradeProtocol.reset();
        }
    });
}

void NvBaseDevice::failUpgrade(bool forget) {
    auto listener = upgradeProtocol();
    // One upgrade fails once: an end sent after a broken feed is not reported a second time.
    if (mFailureReported.exchange(true)) {
        if (forget) {
            std::lock_guard lk(mLock);
            mUpgradeProtocol.reset();
        }
        return;
    }
    postUpgrade(listener, &HIDUpgradeProtocol::onUpgradeFailed, forget);
}

void NvBaseDevice::upgradeStart(const std::shared_ptr<HIDUpgradeProtocol>& listener) {
    NVLOG_LI("%s", "upgradeStart begin");
    std::weak_ptr<HIDUpgradeProtocol> weak = listener;
    dispatchCommand(
        [this, weak](std::uint64_t gen) {
            NVLOG_LI("%s", "upgradeStart exec");
            withLock([&] { mUpgradeProtocol = weak; });
            mFailureReported = false;
            postUpgrade(weak.lock(), &HIDUpgradeProtocol::onUpgradeStart, false);
            sendAndWait(gen, TYPE_UPGRADE_BEGIN, generate(TYPE_UPGRADE_BEGIN, {}), "TYPE_UPGRADE_BEGIN",
                        DEFAULT_MAX_RETRY, true);
        },
        [this, weak] { postUpgrade(weak.lock(), &HIDUpgradeProtocol::onUpgradeFailed, false); });
}

void NvBaseDevice::upgradeFeedFile(const std::string& path) {
    std::error_code ec;
    std::optional<Bytes> image;
    if (std::filesystem::is_regular_file(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.good() || in.eof()) image = std::move(bytes);
    }
    if (!image) {
        // Reported in order behind the upgrade begin, which sets the listener.
        NVLOG_LW("cannot read the firmware file %s", path.c_str());
        dispatchCommand([this](std::uint64_t) { failUpgrade(false); },
                        [this] { failUpgrade(false); });
        return;
    }
    upgradeFeedData(std::move(*image));
}

void NvBaseDevice::upgradeFeedData(Bytes image) {
    NVLOG_LI("%s", "upgradeFeedData begin");
    mPkgIndex = 0;
    dispatchCommand([this, image = std::move(image)](std::uint64_t gen) mutable { feed(gen, std::move(image)); },
                    [this] { failUpgrade(false); });
}

void NvBaseDevice::feed(std::uint64_t gen, Bytes image) {
    NVLOG_LI("%s", "upgradeFeedData exec");
    mIsUpgrading = true;
    const auto total = static_cast<std::int32_t>(image.size());
    const std::int64_t count = (total + static_cast<std::int32_t>(UPGRADE_PACKET_DATA_SIZE) - 1) /
                               static_cast<std::int32_t>(UPGRADE_PACKET_DATA_SIZE);
    std::int32_t remaining = total;
    std::size_t offset = 0;
    bool failed = false;
    auto stillOn = [&] { return mIsUpgrading && mIsConnected && generation() == gen; };
    auto fail = [&] {
        failed = true;
        failUpgrade(false);
    };
    while (remaining > 0 && stillOn()) {
        const auto chunk = std::min<std::int32_t>(static_cast<std::int32_t>(UPGRADE_PACKET_DATA_SIZE), remaining);
        remaining -= chunk;
        const auto index = static_cast<std::int16_t>(mPkgIndex + 1);
        // The next packet leaves no sooner than 16 ms after the previous one.
        if (offset > 0) {
            const double wait = mSendTime + PACKET_PACING_MS - getCurrentTime();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(wait * 1000)));
        }
        mAckedIndex = -1;
        Bytes body{static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>((index >> 8) & 0xFF)};
        body.insert(body.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                    image.begin() + static_cast<std::ptrdiff_t>(offset + static_cast<std::size_t>(chunk)));
        mSendTime = getCurrentTime();
        sendAndWait(gen, TYPE_UPGRADE_FEED, generate(TYPE_UPGRADE_FEED, body), "upgradeFeed-" + std::to_string(index),
                    DEFAULT_MAX_RETRY, true);
        mPkgIndex = index;
        offset += static_cast<std::size_t>(chunk);
        if (!stillOn()) {
            fail();
            break;
        }
        if (mAckedIndex != index) {
            NVLOG_LW("upgrade packet %d acknowledged as %d", index, mAckedIndex.load());
            fail();
            break;
        }
        postUpgrade(upgradeProtocol(), [index, count](HIDUpgradeProtocol& l) { l.onUpgradeProgress(index, count); },
                    false);
    }
    // Stopped before the whole image went out (detach, reset): the upgrade has failed.
    if (!failed && remaining > 0) fail();
    if (generation() == gen) mIsUpgrading = false;
}

void NvBaseDevice::upgradeEnd(const std::string& md5) {
    NVLOG_LI("upgradeEnd begin: %s", md5.c_str());
    dispatchCommand(
        [this, md5](std::uint64_t gen) {
            NVLOG_LI("%s", "upgradeEnd exec");
            std::string upper = md5;
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
            auto digest = HexUtils::Hex2Data(upper);
            if (!digest || digest->size() != 16) {
                NVLOG_LW("upgradeEnd: not an MD5 digest: %s", md5.c_str());
                failUpgrade(true);
                return;
            }
            sendAndWait(gen, TYPE_UPGRADE_END, generate(TYPE_UPGRADE_END, *digest), "TYPE_UPGRADE_END",
                        DEFAULT_MAX_RETRY, true);
        },
        [this] { failUpgrade(true); });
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

void NvBaseDevice::parser(const Bytes& data) {
    ReceivedFrame f;
    switch (checkReceivedFrame(data.data(), data.size(), reportId(), &f)) {
        case FrameCheck::TOO_SHORT: NVLOG_LI("Invalid data len!!! %ld", static_cast<long>(data.size())); return;
        case FrameCheck::BAD_HEADER: NVLOG_LI("%s", "Invalid data Header!!! "); return;
        case FrameCheck::BAD_CHECKSUM:
            NVLOG_LI("Invalid data checksum!!! %s", dataText(Bytes(data.begin(), data.begin() + 6)).c_str());
            return;
        case FrameCheck::OK: break;
    }
    const std::uint8_t type = f.type;
    std::optional<CacheData> removed;
    {
        std::lock_guard lk(mLock);
        auto it = std::find_if(mCacheQueue.begin(), mCacheQueue.end(), [&](const CacheData& c) { return c.type == type; });
        if (it != mCacheQueue.end()) {
            NVLOG_LI("DEBUG: remove success cmd: %s", it->description().c_str());
            removed = std::move(*it);
            mCacheQueue.erase(it);
        }
    }
    // Only the reply to a command that was waiting releases the wait: a late or repeated reply
    // must not let the next command start while another one is out.
    bool release = false;
    switch (type) {
        case TYPE_UPGRADE_BEGIN:
        case TYPE_UPGRADE_FEED:
        case TYPE_UPGRADE_END: release = true; break;
        case TYPE_GET_VERSION:
        case TYPE_SET_LIGHT_STATE: release = !isUpgrading(); break;
        case WREN_GET_ANC:
        case WREN_SET_UP_ANC:
        case WREN_SET_DOWN_ANC:
        case WREN_GET_BATTERY: release = releasesWrenTypes() && !isUpgrading(); break;
        default: break;
    }
    release = release && removed.has_value();
    const bool answered = removed.has_value();

    std::string text = "recv <<< " + printType(type);
    const std::string bodyText = f.body ? dataText(*f.body) : "(null)";
    switch (type) {
        case TYPE_GET_VERSION: onVersionReply(data, f, answered, text); break;
        case TYPE_UPGRADE_BEGIN: mPkgIndex = 0; break;
        case TYPE_UPGRADE_FEED: {
            if (f.body && f.body->size() == 1) NVLOG_LW("recv Invalid FEED Data: %s", dataText(data).c_str());
            const auto ack = static_cast<std::int16_t>(frameByte(data, 6) | frameByte(data, 7) << 8);
            mPkgIndex = ack;
            if (answered) mAckedIndex = ack;
            text += ", pkgIndex = " + std::to_string(ack) + ", " + bodyText;
            break;
        }
        case TYPE_UPGRADE_END: {
            const std::uint8_t code = frameByte(data, 6);
            text += ", code = " + std::to_string(code) + ", " + bodyText;
            if (answered) onUpgradeEndReply(code);
            break;
        }
        case TYPE_REPORT_START:
        case TYPE_SET_LIGHT_STATE: text += ", code = " + std::to_string(frameByte(data, 6)) + ", " + bodyText; break;
        default: handleModelReply(type, data, answered); break;
    }
    NVLOG_LI("%s", text.c_str());
    std::shared_ptr<NvDeviceEventSink> sink;
    {
        std::lock_guard lk(mLock);
        sink = mSink.lock();
    }
    if (sink) sink->onUsbHidRespCMD(type, f.body);
    if (release) releaseEntry(*removed);
}

void NvBaseDevice::onVersionReply(const Bytes& frame, const ReceivedFrame& f, bool answered, std::string& text) {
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
    text += ", count = " + std::to_string(count) + ", " + (f.body ? dataText(*f.body) : "(null)");
    if (block) block(true, list);
}

void NvBaseDevice::onUpgradeEndReply(std::uint8_t code) {
    if (code == 1) {
        postUpgrade(upgradeProtocol(), &HIDUpgradeProtocol::onUpgradeRebooting, true);
        return;
    }
    if (mIsUpgrading.exchange(false)) {
        reset();
        if (isConnected()) startWatchdog();
    }
    failUpgrade(true);
}

// ---- accessors ----

std::vector<CacheData> NvBaseDevice::cacheQueue() const {
    std::lock_guard lk(mLock);
    return mCacheQueue;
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
