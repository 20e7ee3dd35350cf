#pragma once
// The device framework's listener interfaces.
#include <cstdint>
#include <optional>
#include <string>

#include "NvHID/HexUtils.h"
#include "NvDevice/NvDeviceExport.h"

// Progress of a firmware upgrade; every call arrives on the main thread.
class NVDEVICE_EXPORT HIDUpgradeProtocol {
public:
    virtual ~HIDUpgradeProtocol() = default;
    // The upgrade begin command is about to be sent.
    virtual void onUpgradeStart() = 0;
    // A packet was acknowledged: its index (from 1) and the packet count.
    virtual void onUpgradeProgress(std::int64_t current, std::int64_t total) = 0;
    // A packet was given up, the feed stopped, or the device refused the image or never answered
    // the end.
    virtual void onUpgradeFailed() = 0;
    // The device accepted the image and reboots.
    virtual void onUpgradeRebooting() = 0;
};

// The device manager's notifications; every operation is optional (empty by default).
class NVDEVICE_EXPORT NvMeetingUsbHidDelegate {
public:
    virtual ~NvMeetingUsbHidDelegate() = default;
    // A device of a known model attached (main thread).
    virtual void onNvDeviceAttach() {}
    // A matched device detached (main thread).
    virtual void onNvDeviceDetach() {}
    // Declared for listeners; not sent.
    virtual void onNvDeviceDidRecvData(const std::uint8_t* /*data*/, std::int64_t /*length*/, std::uint32_t /*reportID*/) {}
    // Every reply a model accepted: its type and body (main thread).
    virtual void onNvDeviceRespCMD(std::uint8_t /*type*/, const std::optional<Bytes>& /*data*/) {}
    // A pending command was given up after its resends (watchdog thread).
    virtual void onNvDeviceCMDTimeout(std::uint8_t /*type*/) {}
    // An output report went out (the sending thread).
    virtual void onNvDeviceDidSendData(std::int64_t /*length*/, const std::string& /*description*/) {}
    // The HID layer reported a send failure or a missing device (the sending thread).
    virtual void onNvDeviceErrorInfo(const std::string& /*error*/) {}
    // Ten send time-outs in a row (the sending thread).
    virtual void onNvDeviceException(std::int32_t /*code*/) {}
};

// What a device model reports to its owner.
class NVDEVICE_EXPORT NvDeviceEventSink {
public:
    virtual ~NvDeviceEventSink() = default;
    virtual void onUsbHidRespCMD(std::uint8_t type, const std::optional<Bytes>& body) = 0;
    virtual void onUsbHidCMDTimeout(std::uint8_t type) = 0;
};
