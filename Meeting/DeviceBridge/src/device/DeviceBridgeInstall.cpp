// Firmware installation: the image goes to the attached microphone, the bridge follows the device
// through its reboot and confirms the result by the devices' serial numbers.
#include <chrono>

#include "DeviceBridge/DeviceBridge.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmGCDTimer.h"
#include "NvCommonLib/LmTimerService.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvDevice/DeviceCommand.h"
#include "NvDevice/DeviceManager.h"
#include "NvHID/UsbHid.h"
#include "NvMeetingKit/NvMeetingKit.h"

namespace {

// A reboot is given 120 s with a tick every 5 s. Only ticks 1 to 9 move the progress, so it stands
// still after about 45 s while the wait goes on.
constexpr std::int64_t kRebootDurationMs = 120000;
constexpr std::int64_t kRebootPeriodMs = 5000;
// Counted from the moment waitAndStartUpgrade starts waiting, and it includes the one second
// onNvDeviceAttach lets pass before it releases the semaphore.
constexpr auto kHeronReturnWait = std::chrono::seconds(10);

const char* stateText(const std::optional<UState>& s) {
    if (!s) return "none";
    switch (*s) {
        case UState::IDLE: return "IDLE";
        case UState::FEED: return "FEED";
        case UState::REBOOT: return "REBOOT";
        case UState::END: return "END";
        case UState::FAILED: return "FAILED";
        case UState::TIMEOUT: return "TIMEOUT";
    }
    // Reached only by a value outside the listed enumerators; having no default case lets the
    // compiler warn when a new state is added.
    return "?";
}

std::string lowerCase(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The timer only hands the step to the global queue, so a slow step does not hold up the timer
// service. The delay becomes an absolute time on the service's own clock, and nothing here can
// cancel a scheduled step. Each step must therefore check the current state when it runs.
void DeviceBridge::after(std::int64_t ms, std::function<void()> step) {
    auto clock = LmTimerService::shared();
    clock->scheduleAt(clock->nowMs() + ms, [step = std::move(step)] { LmGCDQueue::dispatchGlobal(step); });
}

// Returns the shared record and not a copy: a state set later through setInstallState shows in a
// pointer obtained earlier. The lock covers only the reading of the pointer.
std::shared_ptr<FirmwareFileInfo> DeviceBridge::mFirmwareFileInfo() const {
    std::lock_guard lk(mLock);
    return mFirmware;
}

std::int64_t DeviceBridge::mProgress() const {
    std::lock_guard lk(mLock);
    return mProgressValue;
}

// No value means that no installation has been requested yet. Comparing the result with a UState
// is then simply unequal, so callers need no separate test.
std::optional<UState> DeviceBridge::installState() const {
    std::lock_guard lk(mLock);
    if (!mFirmware) return std::nullopt;
    return mFirmware->mInstallState;
}

// Without a progress argument the last percentage stays. Without a record the state is dropped,
// but a given progress is still stored.
void DeviceBridge::setInstallState(UState state, std::optional<std::int64_t> progress) {
    std::lock_guard lk(mLock);
    if (mFirmware) mFirmware->mInstallState = state;
    if (progress) mProgressValue = *progress;
}

// ---- the request ----

void DeviceBridge::actionInstallFirmware(const nlohmann::json& data, const std::function<void(bool)>& respond) {
    auto record = FirmwareFileInfo::fromJSON(data);
    // A request that does not parse, one without a file name and a name that firmwarePath rejects
    // all end as nullopt and share the one refusal below, before any state has changed.
    const auto path = record && record->fileName ? firmwarePath(*record->fileName) : std::nullopt;
    if (!path) {
        NvLog::w("JSBridgeImpl actionInstallFirmware: no plain file name in the firmware folder");
        return respond(false);
    }
    bool running = false;
    {
        // The test and the claim share one lock, so of two simultaneous requests only one can set
        // FEED. The answer is sent after the lock is released, because respond is foreign code and
        // might call back into the bridge.
        std::lock_guard lk(mLock);
        // One installation at a time: a running one is not replaced.
        running = mFirmware && (mFirmware->mInstallState == UState::FEED || mFirmware->mInstallState == UState::REBOOT);
        if (!running) {
            record->mInstallState = UState::FEED;
            mFirmware = record;
        }
    }
    if (running) {
        NvLog::w("JSBridgeImpl actionInstallFirmware: an installation is running");
        return respond(false);
    }
    // From here on the record is already in FEED, so each early exit has to go through
    // onUpgradeFailed; otherwise the state would stay FEED and block later requests.
    if (!FileUtils::fileExist(*path)) {
        NvLog::e("JSBridgeImpl actionInstallFirmware Failed!!! (Firmware File Not Exist)");
        respond(false);
        std::weak_ptr<DeviceBridge> weak = weak_from_this();
        // The toast is user interface work and goes to the main queue. The failure event follows
        // it there, and is skipped if the bridge is gone by then.
        MainQueue::post([weak] {
            showToast("The file does not exist");
            if (auto self = weak.lock()) self->onUpgradeFailed();
        });
        return;
    }
    const std::uint64_t type = mManager->connectDeviceType();
    if (type == DEVICE_MODEL_UNKNOWN || type == DEVICE_MODEL_NONE || !isUsbHidAttach()) {
        NvLog::e("JSBridgeImpl actionInstallFirmware Failed!!! (HID Disconnected)");
        respond(false);
        onUpgradeFailed();
        return;
    }
    // The image that goes to the device must be the one the page asked for.
    if (lowerCase(FileUtils::fileMD5(*path)) != lowerCase(record->md5.value_or(""))) {
        NvLog::e("JSBridgeImpl actionInstallFirmware Failed!!! (the file's MD5 is not the requested one)");
        respond(false);
        onUpgradeFailed();
        return;
    }
    NvLog::i("JSBridgeImpl actionInstallFirmware start ");
    // A reboot timer left from an earlier installation would otherwise tick into this one and
    // could time it out as soon as it reaches REBOOT.
    if (mGCDTimer) mGCDTimer->stopGCDTimer();
    // Drops permits left by earlier attach events. With one left over, the Heron wait would return
    // at once, before the device had come back.
    while (upgradeSemaphore.try_acquire()) {
    }
    // The serial numbers the rebooted device must show: the known ones, else those read now.
    DeviceInfoList reference = mDeviceInfos();
    {
        std::lock_guard lk(mLock);
        mRebootReference = reference;
    }
    std::weak_ptr<DeviceBridge> weak = weak_from_this();
    if (reference.empty()) {
        // The answer arrives later through the callback and fills both the reference and the known
        // device list. If the query fails, both stay as they are.
        mManager->queryVersion([weak](bool ok, DeviceInfoList list) {
            auto self = weak.lock();
            if (!self || !ok) return;
            std::lock_guard lk(self->mLock);
            self->mRebootReference = list;
            self->mInfos = list;
        });
    }
    mManager->upgradeStart(std::static_pointer_cast<HIDUpgradeProtocol>(shared_from_this()));
    // waitAndStartUpgrade can block for up to ten seconds, so it runs on the global queue. The
    // true answered below means that the installation was accepted, not that it has finished; the
    // outcome arrives as events.
    LmGCDQueue::dispatchGlobal([weak, path = *path] {
        if (auto self = weak.lock()) self->waitAndStartUpgrade(path);
    });
    respond(true);
}

// Must not run on a thread that the attach notification needs, since it blocks until that
// notification releases the semaphore. Devices other than the Heron go straight to feeding the
// file.
void DeviceBridge::waitAndStartUpgrade(const std::string& path) {
    if (mManager->connectDeviceType() == DEVICE_MODEL_HERON) {
        // The Heron leaves and comes back after the begin command.
        setUpgradeInterrupt(true);
        NvLog::i("JSBridgeImpl upgradeSemaphore start ");
        const bool signalled = upgradeSemaphore.try_acquire_for(kHeronReturnWait);
        NvLog::i(std::string("JSBridgeImpl upgradeSemaphore end---") + (signalled ? "success" : "timedOut") + " ");
        setUpgradeInterrupt(false);
        if (!isUsbHidAttach()) {
            onUpgradeFailed();
            return;
        }
        // The device came back, so the upgrade is started again for the new connection. After a
        // timeout with the device still attached there was no such return, and feeding begins
        // without a second start.
        if (signalled) mManager->upgradeStart(std::static_pointer_cast<HIDUpgradeProtocol>(shared_from_this()));
    }
    mManager->upgradeFeedFile(path);
}

// ---- events ----

void DeviceBridge::sendInstallFirmwareProgress(const FirmwareFileInfo& record, std::int64_t percent) {
    // The state goes out as the enumerator's number inside quotes, the percentage as a bare
    // number. The receiver sees the key exactly as spelled here, so changing "installPrecent"
    // changes the protocol.
    deliverEvent(R"({"event":"installFirmwareProgress", "data": {"installState": ")" +
                 std::to_string(static_cast<std::int64_t>(record.mInstallState)) + R"(", "installPrecent": )" +
                 std::to_string(percent) + "}}");
}

void DeviceBridge::sendInstallFirmwareEnd(const FirmwareFileInfo& record, std::int64_t percent,
                                          const DeviceInfoList& devices) {
    // Uses the same event name as the progress message; the additional deviceInfo tells them
    // apart. The device text is inserted unquoted and so has to be valid JSON itself.
    deliverEvent(R"({"event":"installFirmwareProgress", "data": {"installState": ")" +
                 std::to_string(static_cast<std::int64_t>(record.mInstallState)) + R"(", "installPrecent": )" +
                 std::to_string(percent) + R"(, "deviceInfo": )" + deviceInfosToJson(devices) + "}}");
}

// ---- the device layer's upgrade callbacks ----

void DeviceBridge::onUpgradeStart() {
    NvLog::i("JSBridgeImpl HID onUpgradeStart, cur dev = " + deviceInfosToJson(mDeviceInfos()));
    if (auto record = mFirmwareFileInfo()) sendInstallFirmwareProgress(*record, 0);
}

void DeviceBridge::onUpgradeProgress(std::int64_t current, std::int64_t total) {
    NvLog::i("JSBridgeImpl HID onUpgradeProgress: " + std::to_string(current) + " -> " + std::to_string(total));
    // Guards the division below against a total of zero.
    if (total < 1) return;
    // Feeding the file fills only 0 to 90 and leaves the rest to the reboot. The division
    // truncates: 512 of 2048 gives 46080 / 2048 = 22.
    const std::int64_t percent = current * 90 / total;
    auto record = mFirmwareFileInfo();
    bool changed = false;
    {
        std::lock_guard lk(mLock);
        // Several callbacks can fall on the same percentage, and only a change is sent. The -1
        // stored when an installation ends lies outside 0 to 90, so the first value of the next
        // one counts as a change.
        if (percent != mProgressValue) {
            mProgressValue = percent;
            changed = true;
        }
    }
    if (changed && record) sendInstallFirmwareProgress(*record, percent);
    // Kept outside the change test, since the last block may not alter the percentage. Queued
    // commands are cleared first, so that the end command does not wait behind them.
    if (current == total) {
        const std::string md5 = record ? record->md5.value_or("") : "";
        NvLog::i("JSBridgeImpl HID upgradeEnd, firmware md5: " + md5 + ", cur dev = " + deviceInfosToJson(mDeviceInfos()));
        mManager->clearAllCommand();
        mManager->upgradeEnd(md5);
    }
}

void DeviceBridge::onUpgradeRebooting() {
    NvLog::i("JSBridgeImpl HID onUpgradeRebooting");
    // The state has to be set first: the event reads it from the record, and both timer callbacks
    // do nothing unless it is REBOOT.
    setInstallState(UState::REBOOT);
    if (auto record = mFirmwareFileInfo()) sendInstallFirmwareProgress(*record, 90);
    startRebootTimer();
}

void DeviceBridge::startRebootTimer() {
    {
        std::lock_guard lk(mLock);
        // Reset for each reboot, so that the progress starts again at 91 on the first tick.
        mRebootTicks = 0;
    }
    if (!mGCDTimer) return;
    std::weak_ptr<DeviceBridge> weak = weak_from_this();
    mGCDTimer->startGCDTimer(
        kRebootDurationMs, kRebootPeriodMs,
        [weak] {
            auto self = weak.lock();
            // The reboot may have been confirmed or failed while this callback was on its way;
            // only a reboot still open becomes TIMEOUT.
            if (!self || self->installState() != UState::REBOOT) return;
            self->setInstallState(UState::TIMEOUT, -1);
            if (auto record = self->mFirmwareFileInfo()) self->sendInstallFirmwareProgress(*record, 0);
        },
        [weak](std::int64_t) {
            auto self = weak.lock();
            if (!self) return;
            int ticks = 0;
            {
                std::lock_guard lk(self->mLock);
                ticks = ++self->mRebootTicks;
            }
            // Ticks 1 to 9 report 91 to 99. The tenth would give 100, which is kept for
            // onUpgradeEnd, so later ticks stay silent.
            if (ticks >= 10 || self->installState() != UState::REBOOT) return;
            if (auto record = self->mFirmwareFileInfo()) self->sendInstallFirmwareProgress(*record, 90 + ticks);
        });
}

// The common exit for failures, called by the request, the wait, the detach handler and the check
// after the reboot. The timer is stopped before the state changes, and the state is set before the
// event so that the page receives FAILED.
void DeviceBridge::onUpgradeFailed() {
    NvLog::i("JSBridgeImpl HID onUpgradeFailed, cur dev = " + deviceInfosToJson(mDeviceInfos()));
    if (mGCDTimer) mGCDTimer->stopGCDTimer();
    setInstallState(UState::FAILED, -1);
    if (auto record = mFirmwareFileInfo()) sendInstallFirmwareProgress(*record, 0);
}

void DeviceBridge::onUpgradeEnd() {
    NvLog::i("JSBridgeImpl HID onUpgradeEnd");
    if (mGCDTimer) mGCDTimer->stopGCDTimer();
    setInstallState(UState::END, -1);
    // checkAfterReboot stores the fresh device list before it calls this, so the event carries
    // what the rebooted devices reported.
    if (auto record = mFirmwareFileInfo()) sendInstallFirmwareEnd(*record, 100, mDeviceInfos());
}

// ---- after the reboot ----

void DeviceBridge::queryAfterReboot(std::int64_t attempt) {
    std::weak_ptr<DeviceBridge> weak = weak_from_this();
    // The attempt number travels with the query, so no counter has to be shared between
    // overlapping queries.
    mManager->queryVersion([weak, attempt](bool ok, DeviceInfoList devices) {
        if (auto self = weak.lock()) self->checkAfterReboot(ok, devices, attempt);
    });
}

void DeviceBridge::checkAfterReboot(bool ok, const DeviceInfoList& devices, std::int64_t attempt) {
    DeviceInfoList reference;
    {
        std::lock_guard lk(mLock);
        reference = mRebootReference;
    }
    NvLog::i("JSBridgeImpl HID checkAfterReboot try:" + std::to_string(attempt) + ", isUsbAttach:" +
             boolText(isUsbHidAttach()) + ", queryVersion: " + deviceInfosToJson(reference) + " -> " +
             deviceInfosToJson(devices));
    // A reboot that timed out, or an installation that ended otherwise, is not confirmed later.
    if (installState() != UState::REBOOT) return;
    // Each reference serial must appear among the answers; order does not matter and extra devices
    // are allowed. With reference A, B the answer B, A, C matches, while A alone already fails on
    // the size.
    bool match = ok && devices.size() >= reference.size();
    for (const auto& r : reference) {
        if (!match) break;
        const std::string sn = r ? r->mSN.value_or("") : "";
        bool found = false;
        for (const auto& d : devices) found = found || (d && d->mSN.value_or("") == sn);
        match = found;
    }
    if (match) {
        setMDeviceInfos(devices);
        NvLog::i("JSBridgeImpl HID checkAfterRebootVersion check Success");
        onUpgradeEnd();
        return;
    }
    // Detached again is not a failure: the next attach starts over at attempt 0, and the reboot
    // timer limits the total time.
    if (!isUsbHidAttach()) return;
    const std::int64_t next = attempt + 1;
    // Attempts count from 0, so the first query is followed by at most sRebootMaxRetryQueryCount
    // retries, five seconds apart, before the installation fails.
    if (next > sRebootMaxRetryQueryCount) {
        NvLog::i("JSBridgeImpl HID checkAfterRebootVersion check Timeout. ");
        onUpgradeFailed();
        return;
    }
    std::weak_ptr<DeviceBridge> weak = weak_from_this();
    after(5000, [weak, next] {
        if (auto self = weak.lock()) self->queryAfterReboot(next);
    });
}

// ---- the device manager's notifications ----

void DeviceBridge::onNvDeviceAttach() {
    NvLog::i("JSBridgeImpl HID onUsbHidAttach");
    setIsUsbHidAttach(true);
    // A strong reference, unlike the other delayed steps: the bridge stays alive until this one
    // has run.
    auto self = shared_from_this();
    // The device gets one second to settle. State and attachment are read only afterwards, because
    // either may have changed meanwhile.
    after(1000, [self] {
        const auto state = self->installState();
        if (!self->isUsbHidAttach()) {
            if (state == UState::FEED) self->onUpgradeFailed();
            return;
        }
        if (state == UState::REBOOT) {
            self->queryAfterReboot(0);
        } else if (state == UState::FEED) {
            // Wakes waitAndStartUpgrade, which is waiting for the Heron to return.
            self->upgradeSemaphore.release();
        } else {
            self->sendUpdateDeviceInfo();
        }
        const bool meeting = NvMeetingKit::getInstance().getMeetingState() != MeetingState::IDLE;
        self->mManager->syncLightState(meeting ? 1 : 0, [] {});
    });
}

void DeviceBridge::onNvDeviceDetach() {
    setIsUsbHidAttach(false);
    const auto state = installState();
    NvLog::i(std::string("JSBridgeImpl HID onUsbHidDetach. state = ") + stateText(state));
    // Losing the device while feeding ends the installation unless the Heron's own restart is
    // expected. In REBOOT a detach is part of the process and is passed over; in other states the
    // page just gets the new device information.
    if (state == UState::FEED) {
        if (!upgradeInterrupt()) onUpgradeFailed();
    } else if (state != UState::REBOOT) {
        sendUpdateDeviceInfo();
    }
}

void DeviceBridge::onNvDeviceRespCMD(std::uint8_t type, const std::optional<Bytes>&) {
    switch (type) {
        case 0xA0: NvLog::i("JSBridgeImpl HID TYPE_GET_VERSION"); break;
        case 0xA1: NvLog::i("JSBridgeImpl HID TYPE_UPGRADE_BEGIN"); break;
        case 0xA3: NvLog::i("JSBridgeImpl HID TYPE_UPGRADE_END"); break;
        case 0xB2:
            NvLog::i("JSBridgeImpl HID TYPE_REPORT_START, meetingState = " +
                     std::to_string(static_cast<std::int64_t>(NvMeetingKit::getInstance().getMeetingState())));
            break;
        case 0xB4: {
            std::weak_ptr<DeviceBridge> weak = weak_from_this();
            // The delay lets the cascade settle. The state is read after it, so an installation
            // begun within those three seconds suppresses the update.
            after(3000, [weak] {
                auto self = weak.lock();
                if (!self) return;
                const auto state = self->installState();
                NvLog::i(std::string("JSBridgeImpl HID TYPE_REPORT_CASCADE_CHANGE, isHidAttach = ") +
                         boolText(self->isUsbHidAttach()) + ", upgradeState = " + stateText(state));
                if (self->isUsbHidAttach() && state != UState::FEED && state != UState::REBOOT) self->sendUpdateDeviceInfo();
            });
            break;
        }
        default: break;
    }
}

void DeviceBridge::onNvDeviceException(std::int32_t code) {
    NvLog::i("JSBridgeImpl onUsbHidException, code = " + std::to_string(code));
    if (code == kIOReturnTimeout) {
        deliverEvent(IBridge::eventEnvelope("tips", nlohmann::json{{"title", "Tips"}, {"subtitle", "Timeout"}}));
    }
}
