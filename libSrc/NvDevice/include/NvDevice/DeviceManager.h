#pragma once
// The face of the device framework towards the application: registers the HID models' identities,
// follows which model is attached, routes requests to that model and fans device events out to
// weakly held listeners.
//
// Threads: requests may come from any thread. Attach and detach arrive from the HID facade on the main
// thread; replies and time-outs on the models' own queues. mMutex guards the model objects, the
// attach counts and order and the upgrade's model; mConnectDeviceType is atomic and read without it.
// Listeners are called from a snapshot with no lock held, on the thread the event arrived on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "NvCommonLib/WeakListenerSet.h"
#include "NvDevice/DeviceDelegates.h"
#include "NvDevice/DongleDevice.h"
#include "NvDevice/HeronDevice.h"
#include "NvDevice/LarkDevice.h"
#include "NvDevice/WrenDevice.h"
#include "NvHID/NvHIDManager.h"
#include "NvDevice/NvDeviceExport.h"

// The model of the attached device.
enum DeviceModel : std::uint64_t {
    DEVICE_MODEL_NONE = 0,  // nothing attached yet
    DEVICE_MODEL_HERON = 1,
    DEVICE_MODEL_WREN = 2,  // Wren or WrenPro
    DEVICE_MODEL_DONGLE = 3,
    DEVICE_MODEL_UNKNOWN = 4,  // a device that matches no identity list
};

class NVDEVICE_EXPORT DeviceManager : public UsbHidDelegate,
                      public NvDeviceEventSink,
                      public std::enable_shared_from_this<DeviceManager> {
public:
    using VersionBlock = NvBaseDevice::VersionBlock;
    using Runnable = NvBaseDevice::Runnable;

    // The process-wide manager over the process's HID facade, created on first use, never freed.
    static std::shared_ptr<DeviceManager> sharedInst();
    // A manager of its own over the given HID facade; it registers itself as the facade's listener.
    static std::shared_ptr<DeviceManager> create(std::shared_ptr<NvHIDManager> hid);

    // Registers the models' identities with the HID facade and starts matching.
    void registDevice();

    void registerDelegateWith(const std::shared_ptr<NvMeetingUsbHidDelegate>& listener) { registerDelegate(listener); }
    void registerDelegate(const std::shared_ptr<NvMeetingUsbHidDelegate>& listener);
    void unregisterDelegate(const std::shared_ptr<NvMeetingUsbHidDelegate>& listener);
    std::vector<std::shared_ptr<NvMeetingUsbHidDelegate>> getDelegateList() const;

    // Requests, routed to the model of connectDeviceType while it is attached. With no such model
    // the callback is answered at once with its failure value ((false, {}), zeros, or the light
    // callback run once), and the upgrade listener hears onUpgradeFailed. The image and the end of
    // an upgrade go to the model its start went to, and fail the upgrade when that one has gone.
    void queryVersion(VersionBlock block);
    void upgradeStart(const std::shared_ptr<HIDUpgradeProtocol>& listener);
    void upgradeFeedFile(const std::string& path);
    void upgradeFeedData(Bytes image);
    void upgradeEnd(const std::string& md5);
    // To the Heron and to the Wren, each when attached; each runs the callback after its reply.
    void syncLightState(std::int8_t state, Runnable runnable);
    // Wren only.
    void getDeviceBatteryWith(WrenDevice::BatteryBlock block);
    void getStreamANCWith(WrenDevice::ANCBlock block);
    // Wren only; a level outside 0 to 255 is refused (answered with 0, nothing sent).
    void setUpANCStreamWith(std::int32_t level, WrenDevice::ANCSetBlock completion);
    void setDownANCStreamWith(std::int32_t level, WrenDevice::ANCSetBlock completion);

    bool isConnectMinorDevice();
    void clearAllCommand();
    // 1 Heron, 2 Wren, 3 dongle, 4 none of them.
    static std::uint64_t getTypeWith(std::int32_t pid, std::int32_t vid);

    // From the device objects.
    void onUsbHidRespCMD(std::uint8_t type, const std::optional<Bytes>& body) override;
    void onUsbHidCMDTimeout(std::uint8_t type) override;

    // Events of the HID facade.
    void onUsbHidAttachWith(std::int32_t pid, std::int32_t vid) override;
    void onUsbHidDetachWith(std::int32_t pid, std::int32_t vid) override;
    void onUsbHidDidRecvData(const std::uint8_t* data, std::int64_t length, std::uint32_t reportID) override;
    void onUsbHidDidSendData(std::int64_t length, const std::string& description) override;
    void onUsbHidErrorInfo(const std::string& error) override;
    void onUsbHidException(std::int32_t code) override;

    std::uint64_t connectDeviceType() const { return mConnectDeviceType.load(); }
    void setConnectDeviceType(std::uint64_t type) { mConnectDeviceType = type; }
    std::shared_ptr<LarkDevice> larkDevice();
    std::shared_ptr<HeronDevice> heronDevice();
    std::shared_ptr<WrenDevice> wrenDevice();
    std::shared_ptr<DongleDevice> dongleDevice();
    std::shared_ptr<NvHIDManager> hidManager() const { return mHid; }

protected:
    explicit DeviceManager(std::shared_ptr<NvHIDManager> hid);

private:
    template <class T>
    std::shared_ptr<T> model(std::shared_ptr<T>& slot);
    std::shared_ptr<NvBaseDevice> deviceOfType(std::uint64_t type);
    // The model object requests go to: that of connectDeviceType, when it is attached.
    std::shared_ptr<NvBaseDevice> routed();
    std::shared_ptr<WrenDevice> routedWren();
    // Where the feed and end of the running upgrade go: the model its start reached, while attached.
    // Null otherwise; `fail` then tells the model object that holds the upgrade's listener, if any.
    std::shared_ptr<NvBaseDevice> upgradeTarget(std::shared_ptr<NvBaseDevice>* fail);
    void setANC(std::uint8_t type, std::int32_t level, WrenDevice::ANCSetBlock completion);
    template <class F>
    void fanOut(F&& f) {
        for (auto& l : mUsbHidDelegateList.snapshot()) f(*l);
    }

    const std::shared_ptr<NvHIDManager> mHid;
    std::atomic<std::uint64_t> mConnectDeviceType{DEVICE_MODEL_NONE};
    mutable std::mutex mMutex;
    std::shared_ptr<LarkDevice> mLarkDevice;
    std::shared_ptr<HeronDevice> mHeronDevice;
    std::shared_ptr<WrenDevice> mWrenDevice;
    std::shared_ptr<DongleDevice> mDongleDevice;
    // Attached devices per model (1 to 3), and the models in the order they last attached.
    int mAttached[4] = {0, 0, 0, 0};
    std::vector<std::uint64_t> mAttachOrder;
    // The model the last upgrade start reached (DEVICE_MODEL_NONE: none), absent before any start.
    std::optional<std::uint64_t> mUpgradeModel;
    WeakListenerSet<NvMeetingUsbHidDelegate> mUsbHidDelegateList;
};
