#pragma once
// The page's device bridge: the microphone in use (firmware, serial, battery, noise cancellation),
// its noise-cancellation levels, and the microphone and output a meeting uses. It pushes
// "updateDeviceInfo" when the page should ask again, listens to the device manager and answers the
// meeting engine's device callbacks.
//
// The meeting engine lives in a library above this one: the program hands the bridge what it needs
// of the engine through DeviceEngineHooks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "DeviceBridge/DeviceBridgeExport.h"
#include "DeviceBridge/FirmwareFileInfo.h"
#include "DeviceBridge/SupDeviceModel.h"
#include "NvCommonLib/Locked.h"
#include "NvDevice/DeviceDelegates.h"
#include "NvDevice/DeviceInfo.h"
#include "WebBridge/IBridge.h"

class DeviceManager;
class LmGCDQueue;
class LmGCDTimer;
class DeviceBridge;

// The page's handler names.
enum class DeviceAction {
    GetDeviceInfo,
    SendFirmwareInfo,
    DownLoadFirmware,
    InstallFirmware,
    DeviceConnect,
    DownStreamANC,
    UpStreamANC,
    AudioDeviceList,
    SetInputDevice,
    SetOutputDevice,
};
MEETINGDEVICEBRIDGE_EXPORT const char* deviceActionRawValue(DeviceAction action);
MEETINGDEVICEBRIDGE_EXPORT std::optional<DeviceAction> deviceActionFromRawValue(const std::string& name);

// What the bridge asks of the meeting engine; a hook that is not set answers false / nothing.
struct MEETINGDEVICEBRIDGE_EXPORT DeviceEngineHooks {
    std::function<bool()> isDeviceConnect;
    // The supported device matching the microphone in use.
    std::function<std::optional<SupDeviceModel>()> getCurrentSupportDevice;
    std::function<bool()> isBluetoothConnected;
    std::function<bool(const std::string& deviceName)> isSupportDevice;
    std::function<void(bool)> setSoftInMute;
    std::function<void(bool)> setSoftOutMute;
    std::function<void(const std::string& tag)> switchAggregateOutputDevice;
    // Makes the bridge the engine's device delegate, then creates the engine.
    std::function<void(const std::shared_ptr<DeviceBridge>&)> setDeviceDelegateAndCreate;
};

// Strips the query (and fragment) of every URL in a text: page data is logged this way, since
// addresses may carry signatures or tokens.
MEETINGDEVICEBRIDGE_EXPORT std::string stripUrlQueries(const std::string& text);

class MEETINGDEVICEBRIDGE_EXPORT DeviceBridge : public IBridge,
                                                public HIDUpgradeProtocol,
                                                public NvMeetingUsbHidDelegate,
                                                public std::enable_shared_from_this<DeviceBridge> {
public:
    using Respond = NvJSBridge::Respond;
    using Handler = NvJSBridge::Handler;

    static constexpr std::int64_t sRebootMaxRetryQueryCount = 6;
    static constexpr double GetWrenBatteryTimeInterval = 300.0;
    static constexpr const char* WREN_BATTERY_QUEUE = "Tov_Wren_Battery_Queue";
    static constexpr const char* WREN_BATTERY_NAME = "Tov_Wren_Battery_Name";
    static constexpr const char* KEY_FIRMWARE_CACHE_UPDATE_DATE = "CACHE_FIRMWARE_UPDATE_DATE";
    static constexpr const char* RESTART_AUDIO_TITLE = "检测到电脑音频异常，尝试恢复";

    // Shows a short message over the main window (set by the program).
    static void setToastPresenter(std::function<void(const std::string&)> presenter);

    // Asks the user whether the sound server may be restarted to bring the virtual device back (the
    // restart cuts every other program's sound for a moment); true when the user agreed. Called off
    // the main thread. Without one set, a dialog on the main window's display asks.
    static void setAudioRepairConfirmer(std::function<bool(const std::string& title)> confirmer);

    // The process's engine hooks (set once by the program; tests set their own).
    static void setEngineHooks(DeviceEngineHooks hooks);
    static DeviceEngineHooks engineHooks();

    // Over the given device manager, or the process's one when none is given.
    static std::shared_ptr<DeviceBridge> create(std::shared_ptr<DeviceManager> manager = nullptr);
    ~DeviceBridge() override;

    // Main thread, once: stores the bridge, prepares the firmware folder and the reboot timer,
    // registers with the device manager and the engine, registers the handlers and starts the
    // battery timer.
    void registerBridge(const std::shared_ptr<NvJSBridge>& bridge) override;

    // Field accessors (any thread).
    std::optional<std::string> mFirmwareRootPath() const;
    bool isUsbHidAttach() const;
    void setIsUsbHidAttach(bool attached);
    DeviceInfoList mDeviceInfos() const;
    void setMDeviceInfos(DeviceInfoList list);
    bool upgradeInterrupt() const;
    void setUpgradeInterrupt(bool interrupt);

    // The handlers in registration order, each under its name (what registerHandlers registers).
    std::vector<std::pair<DeviceAction, Handler>> handlerTable();
    void registerHandlers(const std::shared_ptr<NvJSBridge>& bridge);

    void actionGetDeviceInfo(Respond respond);
    static std::string deviceInfosToJson(const DeviceInfoList& list);
    void sendUpdateDeviceInfo();
    void actionDownStreamANC(const nlohmann::json& data, Respond respond);
    void actionUpStreamANC(const nlohmann::json& data, Respond respond);
    void actionAudioDeviceList(Respond respond);
    // The handlers "setMediaSourceDevice" and "setMediaSinkDevice": true when the choice was made.
    bool setInputDevice(const nlohmann::json& data);
    bool setOutputDevice(const nlohmann::json& data);
    void startBatteryTimer();

    // Firmware files. A file name from the page is a bare name inside the firmware folder; any other
    // name is refused.
    std::optional<std::string> firmwarePath(const std::string& name) const;
    void actionSendFirmwareInfo(const nlohmann::json& data, const std::function<void(bool)>& respond);
    void actionDownloadFirmware(const nlohmann::json& data, const std::function<void(bool)>& respond);
    void downloadFirmware(const std::shared_ptr<Downloader>& downloader, const std::string& url,
                          const std::string& version, const std::string& path,
                          const std::shared_ptr<FirmwareFileInfo>& record);
    void sendDownloadFirmwareProgress(const FirmwareFileInfo& record);
    // Empties the firmware folder when the cache date is seven days old or more (now: milliseconds
    // since 1970; the current time when absent).
    void cleanFirmwareCache(std::optional<std::int64_t> nowMs = std::nullopt);
    void updateFirmwareCache(std::optional<std::int64_t> nowMs = std::nullopt);

    // Firmware installation.
    std::shared_ptr<FirmwareFileInfo> mFirmwareFileInfo() const;
    void actionInstallFirmware(const nlohmann::json& data, const std::function<void(bool)>& respond);
    void waitAndStartUpgrade(const std::string& path);
    void sendInstallFirmwareProgress(const FirmwareFileInfo& record, std::int64_t percent);
    void sendInstallFirmwareEnd(const FirmwareFileInfo& record, std::int64_t percent, const DeviceInfoList& devices);
    void startRebootTimer();
    void onUpgradeEnd();
    void queryAfterReboot(std::int64_t attempt);
    void checkAfterReboot(bool ok, const DeviceInfoList& devices, std::int64_t attempt);
    std::int64_t mProgress() const;

    // The device layer's upgrade callbacks.
    void onUpgradeStart() override;
    void onUpgradeProgress(std::int64_t current, std::int64_t total) override;
    void onUpgradeFailed() override;
    void onUpgradeRebooting() override;

    // The device manager's notifications.
    void onNvDeviceAttach() override;
    void onNvDeviceDetach() override;
    void onNvDeviceRespCMD(std::uint8_t type, const std::optional<Bytes>& data) override;
    void onNvDeviceException(std::int32_t code) override;

    // The meeting engine's device callbacks.
    void DeviceChange(bool isExist);
    void onVirtualAudioDetect(bool hasWriter, bool hasReader);
    void VirtualAudioChange(bool isExist);

    // Waits until no sound-server restart runs (for an orderly shutdown and tests).
    void waitForAudioRepair();

    std::counting_semaphore<> upgradeSemaphore{0};

protected:
    explicit DeviceBridge(std::shared_ptr<DeviceManager> manager);
    // Sends one event envelope to the page (logged; not sent without a page bridge).
    virtual void deliverEvent(const std::string& envelope);

private:
    struct InfoWaiter {
        Respond respond;
        std::string model;
        std::string extra;
    };
    // Runs the version query (with the Wren's noise-cancellation and battery reads) unless one is
    // already running, in which case the request waits for that one's answer.
    void queryDeviceInfos(InfoWaiter waiter, bool wren);
    void finishDeviceInfos(bool ok, DeviceInfoList list);
    std::optional<UState> installState() const;
    void setInstallState(UState state, std::optional<std::int64_t> progress = std::nullopt);
    // Runs the step on a worker after the delay (on the timer service's clock).
    static void after(std::int64_t ms, std::function<void()> step);
    static void showToast(const std::string& text);
    void setANC(bool up, const nlohmann::json& data, Respond respond);
    bool chooseDevice(bool input, const nlohmann::json& data);
    std::shared_ptr<NvJSBridge> pageBridge() const;
    static void logRecv(const char* tag, const nlohmann::json& data);

    const std::shared_ptr<DeviceManager> mManager;
    Locked<std::shared_ptr<NvJSBridge>> mPage;
    Locked<std::optional<std::string>> mFirmwareRoot;
    Locked<bool> mIsUsbHidAttach;
    Locked<bool> mUpgradeInterrupt;
    mutable std::mutex mLock;  // the fields below; never held while calling out
    DeviceInfoList mInfos;
    std::vector<InfoWaiter> mInfoWaiters;  // requests waiting for the running version query
    std::vector<std::string> mDownloading;  // file names of the downloads running
    std::shared_ptr<FirmwareFileInfo> mFirmware;
    std::int64_t mProgressValue = -1;
    // The serial numbers an installation is confirmed against, taken when it starts.
    DeviceInfoList mRebootReference;
    int mRebootTicks = 0;
    std::unique_ptr<LmGCDTimer> mGCDTimer;
    std::shared_ptr<LmGCDQueue> mBatteryQueue;
    std::shared_ptr<LmGCDQueue> mRepairQueue;
    const std::shared_ptr<std::atomic<bool>> mRepairRunning = std::make_shared<std::atomic<bool>>(false);
};
