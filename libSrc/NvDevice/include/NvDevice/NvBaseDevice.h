#pragma once
// The command engine every HID device model shares. Commands run one at a time on the device's
// serial work queue: each is sent, kept in the pending list and waits until its reply, until the
// watchdog gives it up after its resends, or until the device goes away or is reset. Replies arrive
// on the main thread. A reset starts a new generation: a new queue, and everything still waiting in
// the old one is released. The firmware feed lives in FirmwareUpgrade.cpp, the pending list and the
// watchdog's decisions in PendingCommands.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmGCDTimer.h"
#include "NvDevice/DeviceCommand.h"
#include "NvDevice/DeviceDelegates.h"
#include "NvDevice/DeviceInfo.h"
#include "NvDevice/PendingCommands.h"
#include "NvHID/NvHIDManager.h"
#include "NvDevice/NvDeviceExport.h"

// A counting semaphore that can be cancelled: cancel() wakes every waiter, now and later.
class NVDEVICE_EXPORT DeviceSemaphore {
public:
    void wait();
    void signal();
    void cancel();

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::int64_t mCount = 0;
    bool mCancelled = false;
};

class NVDEVICE_EXPORT NvBaseDevice : public UsbHidDelegate, public std::enable_shared_from_this<NvBaseDevice> {
public:
    using VersionBlock = std::function<void(bool, DeviceInfoList)>;
    using Runnable = std::function<void()>;

    static constexpr std::int64_t WATCHDOG_PERIOD_MS = 2500;
    static constexpr double RETRY_INTERVAL_SECONDS = PendingCommands::RETRY_INTERVAL_SECONDS;
    static constexpr std::uint8_t DEFAULT_MAX_RETRY = 5;
    static constexpr double PACKET_PACING_MS = 16.0;

    ~NvBaseDevice() override;
    NvBaseDevice(const NvBaseDevice&) = delete;
    NvBaseDevice& operator=(const NvBaseDevice&) = delete;

    // Where frames go (the process's HID facade unless set) and who hears replies and time-outs.
    void setHidManager(std::shared_ptr<NvHIDManager> hid);
    void setEventSink(std::weak_ptr<NvDeviceEventSink> sink);
    std::shared_ptr<NvHIDManager> hidManager() const;

    // Common commands; any thread.
    // Sends the version query; the callback gets (true, units) from the reply, (false, {}) when the
    // command is given up, the send fails, the device goes away or an upgrade is running. A query while one that has
    // already gone out is pending sends nothing and takes over its answer; while the earlier one is
    // still being written, the new one is sent after it and answered on its own.
    void queryVersion(VersionBlock block);
    // Keeps the listener (weakly) for the upgrade and sends the upgrade begin.
    void upgradeStart(const std::shared_ptr<HIDUpgradeProtocol>& listener);
    // Feeds the image in the file; an unreadable file fails the upgrade.
    void upgradeFeedFile(const std::string& path);
    // Feeds the image in packets of 1016 bytes, each acknowledged before the next.
    void upgradeFeedData(Bytes image);
    // Sends the upgrade end with the 16 bytes of the image's hexadecimal MD5 text.
    void upgradeEnd(const std::string& md5);
    // Sends the light state (non-zero: on); the callback runs once the command has ended, however.
    void syncLightState(std::int8_t state, Runnable runnable);

    // Building blocks.
    bool sendData(const Bytes& frame, const std::string& description);
    bool sendData(const Bytes& frame, std::uint64_t type, const std::string& description, bool printOriginData,
                  bool isAsync);
    // Adds a pending entry (an older one of the type is dropped) and returns the wait its end releases.
    std::shared_ptr<CommandWait> addToCache(std::uint8_t type, const Bytes& frame,
                                            std::uint8_t maxRetryCount = DEFAULT_MAX_RETRY);
    // One watchdog pass: resends what is due, gives up what has used its resends.
    void checkNoResponseMsg();
    void semaphoreWait();
    void semaphoreNotify();
    DeviceInfoList parserVersion(const Bytes& frame) { return parseVersionList(frame); }
    static std::string replaceVersion(const std::optional<std::string>& version) { return ::replaceVersion(version); }
    // Now in milliseconds since 1970.
    static double getCurrentTime();

    // The model's frame of the type with the body.
    virtual Bytes generate(std::uint8_t type, const Bytes& body) const = 0;
    // Processes a received frame (main thread).
    void parser(const Bytes& data);
    // A new generation: new wait and queue, nothing pending, not upgrading, watchdog stopped.
    virtual void reset();
    // The device attached: connected, reset, watchdog started.
    void didConnected() { onUsbHidAttach(); }
    virtual void onUsbHidAttach();
    // The device detached: watchdog stopped, not connected, every waiter released.
    virtual void onUsbHidDetach();
    // Releases the waiter, detaches, and forgets every pending command.
    virtual void disconnect();
    // Forgets every pending command (a reset); the watchdog keeps running while attached.
    virtual void clearAllCommand();

    // Reports onUpgradeFailed to the upgrade's listener, if one is kept (and with forget, drops it).
    void failUpgrade(bool forget = true);

    bool isUpgrading() const { return mIsUpgrading.load(); }
    bool isConnected() const { return mIsConnected.load(); }
    std::int16_t pkgIndex() const { return mPkgIndex.load(); }
    std::int64_t waitCount() const { return mWaitCount.load(); }
    double sendTime() const { return mSendTime.load(); }
    std::vector<CacheData> cacheQueue() const;
    DeviceInfoList mDeviceList() const;
    VersionBlock mBlockDeviceVersion() const;
    std::shared_ptr<HIDUpgradeProtocol> upgradeProtocol() const;
    bool isWatchdogRunning() { return mGCDTimer.isRunning(); }

protected:
    NvBaseDevice();

    virtual std::uint8_t reportId() const = 0;
    virtual std::uint64_t deviceType() const = 0;
    virtual std::string queueName() const = 0;
    virtual std::string syntheticName() const = 0;
    // Whether replies of the Wren's own types release a waiting command.
    virtual bool releasesWrenTypes() const { return true; }
    // A version reply listed `count` units.
    virtual void onVersionCount(std::size_t /*count*/) {}
    // Replies of other types; `answered` says whether a pending command of the type ended with it.
    virtual void handleModelReply(std::uint8_t /*type*/, const Bytes& /*frame*/, bool /*answered*/) {}

    std::uint64_t generation() const;
    // Runs the work on the device's serial queue while the generation it was made in lasts; after a
    // reset `stale` runs instead (it answers the caller with a failure).
    void dispatchCommand(std::function<void(std::uint64_t gen)> work, std::function<void()> stale);
    // Adds the pending entry, sends, and waits for its end; how it ended. Without keepOnFailure a
    // failed send removes the entry again and answers NOT_SENT at once (nothing waits); so does a
    // generation that ended before the send.
    CommandEnd sendAndWait(std::uint64_t gen, std::uint8_t type, const Bytes& frame, const std::string& label,
                           std::uint8_t maxRetry, bool keepOnFailure);
    // A query without body whose answer goes to a kept callback: refused with `fail` while upgrading;
    // when one of the type has gone out and is pending, only `store` runs (the pending one's reply
    // answers the new caller); else, on the queue, `store` then the command, and `fail` when it
    // cannot be sent. When the device goes away while the query waits, `failStored` answers the
    // kept callback (the caller that took over the answer, if one did). `store` runs under the
    // pending-list lock.
    void sendQuery(std::uint8_t type, const std::string& label, const char* refusal, std::function<void()> store,
                   std::function<void()> fail, std::function<void()> failStored);
    // Under the pending-list lock: when a command of the type has gone out and is pending, runs
    // `store` (which keeps the new callback) and answers true.
    bool replaceIfPending(std::uint8_t type, const std::function<void()>& store);
    // Runs `f` under the pending-list lock (for the models' callback fields).
    template <class F>
    auto withLock(F&& f) const {
        std::lock_guard lk(mLock);
        return f();
    }
    // Calls the listener on the main queue while it lives; with forget the device drops it afterwards.
    void postUpgrade(const std::shared_ptr<HIDUpgradeProtocol>& listener,
                     std::function<void(HIDUpgradeProtocol&)> call, bool forget);

private:
    void resetLocked();
    // Adds a pending entry unless the generation (when given) has ended; the entry's handle.
    std::optional<CacheData> addEntry(std::optional<std::uint64_t> gen, std::uint8_t type, const Bytes& frame,
                                      std::uint8_t maxRetryCount);
    void startWatchdog();
    void waitOn(const std::shared_ptr<DeviceSemaphore>& sem);
    CommandEnd waitFor(const std::shared_ptr<CommandWait>& waiter);
    void finishEntry(const CacheData& entry, CommandEnd how);
    // Takes out the pending command a reply of the type answers (a firmware packet only by its own index).
    std::optional<CacheData> takeAnswered(std::uint8_t type, const Bytes& frame);
    double clockSeconds() const;
    void feed(std::uint64_t gen, Bytes image);
    void onVersionReply(const Bytes& frame, bool answered);
    void onUpgradeEndReply(std::uint8_t code);

    LmGCDTimer mGCDTimer;
    mutable std::mutex mLock;  // pending list, generation, stored callbacks, unit list
    std::shared_ptr<LmGCDQueue> mGCDQueue;
    std::shared_ptr<DeviceSemaphore> mSemaphore;  // semaphoreWait / semaphoreNotify
    std::uint64_t mGeneration = 0;
    PendingCommands mCacheQueue;
    VersionBlock mVersionBlock;
    DeviceInfoList mUnits;
    std::weak_ptr<HIDUpgradeProtocol> mUpgradeProtocol;
    std::shared_ptr<NvHIDManager> mHid;
    std::weak_ptr<NvDeviceEventSink> mSink;

    std::atomic<bool> mIsUpgrading{false};
    std::atomic<bool> mFailureReported{false};
    std::atomic<bool> mIsConnected{false};
    std::atomic<std::int16_t> mPkgIndex{0};
    std::atomic<std::int64_t> mWaitCount{0};
    std::atomic<double> mSendTime{0};
};
