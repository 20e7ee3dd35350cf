#pragma once
// USB device names and identities from the system's USB registry (udev's usb subsystem): the
// product name of the first attached device with a vendor and product id, its release number,
// serial number and location id, scans of all USB devices, and a wait for a device to be plugged in
// (udev's hot-plug monitor). Lookups run one at a time, whatever thread asks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "Engine/EngineExport.h"
#include "NvCommonLib/NvNotificationCenter.h"

// One attached USB device as the registry describes it.
struct MEETINGENGINE_EXPORT UsbDeviceRecord {
    std::string name;  // the registry's name of the device (its sysfs name, "1-4.2")
    std::uint32_t vendorId = 0;
    std::uint32_t productId = 0;
    // Bus number in the top byte, then one nibble per port of the path from the root hub, as USB
    // location ids are written (bus 1, ports 4.2: 0x01420000). 0: unknown.
    std::uint32_t locationId = 0;
    std::optional<std::string> productName;     // the device's product string
    std::optional<std::string> serialNumber;    // its serial number string
    std::optional<std::uint32_t> releaseNumber;  // bcdDevice
    std::uint32_t portNumber = 0;               // the port on its parent hub (0 for a root hub)
    // The nearest USB device above it (its hub), when there is one.
    std::optional<std::uint32_t> parentVendorId;
    std::optional<std::uint32_t> parentProductId;
};

// Devices plugged in after the monitor was made, one at a time.
class MEETINGENGINE_EXPORT UsbMonitor {
public:
    virtual ~UsbMonitor() = default;
    // The next added device; nullopt when none arrived within the time-out.
    virtual std::optional<UsbDeviceRecord> nextAdded(std::chrono::milliseconds timeout) = 0;
};

class MEETINGENGINE_EXPORT UsbRegistry {
public:
    virtual ~UsbRegistry() = default;
    // The attached devices in registry order.
    virtual std::vector<UsbDeviceRecord> devices() = 0;
    // A hot-plug monitor; nullptr when the system offers none (no udev daemon).
    virtual std::unique_ptr<UsbMonitor> monitor() = 0;
};

// The registry of this system (libudev).
class MEETINGENGINE_EXPORT UdevUsbRegistry final : public UsbRegistry {
public:
    std::vector<UsbDeviceRecord> devices() override;
    std::unique_ptr<UsbMonitor> monitor() override;
};

// One wait for a USB device: what it looks for, what it found and how it is woken.
struct MEETINGENGINE_EXPORT MyUSBData {
    std::counting_semaphore<> semaphore{0};  // released when the device is found or the wait is cancelled
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint32_t locationId = 0;                   // the wanted location; 0: any
    std::atomic<std::uint32_t> foundLocationId{0};  // 0: none yet
    std::unique_ptr<UsbMonitor> notifyPort;         // devices plugged in while waiting (none: polled)
    std::atomic<bool> stopMatching{false};          // ends the thread that matches devices
};

// Lets the in-process notification "On_TestCancel" end a wait for a USB device early.
class MEETINGENGINE_EXPORT NotificationScanUSB final : public NvNotificationObserver,
                                                        public std::enable_shared_from_this<NotificationScanUSB> {
public:
    // Observes "On_TestCancel" for this wait (the record outlives the observation).
    void AddNotificationToCenter(MyUSBData* data);
    // Stops observing; no notification reaches the record after this returns.
    void RemoveNotificationToCenter();
    // Wakes the wait.
    void OnEngineNotification();

    void onNotification(const std::string& name, const nlohmann::json& userInfo) override;

private:
    std::mutex mLock;
    MyUSBData* usbdata = nullptr;
};

class MEETINGENGINE_EXPORT CPPWrapper {
public:
    CPPWrapper() = delete;

    // The product name of the first attached device with these ids (only their low 32 bits count);
    // "" when there is none or it has no name. Note the order: product id first.
    static std::string getUSBDeviceNameWith(std::int64_t pid, std::int64_t vid);

    // The rest of the family (vendor id first).
    static std::uint32_t getLocationId(std::int64_t vid, std::int64_t pid);
    // "1.23" for release 0x0123; "" without a device or a release number.
    static std::string getReleaseNumber(std::int64_t vid, std::int64_t pid);
    static std::string getSerialNumber(std::int64_t vid, std::int64_t pid);
    static bool isDevicePresent(std::uint32_t locationId);
    static bool isDevicePresent(std::int64_t vid, std::int64_t pid);
    // Polls until the device with that location id is attached: 0 found, -1 time-out, -2 cancelled
    // (cancelled: set from another thread).
    static int waitForLocationId(std::uint32_t locationId, std::chrono::milliseconds timeout,
                                 const std::shared_ptr<const std::atomic<bool>>& cancelled = nullptr);
    // "device name is <name> and location id is <id>" for every attached device.
    static std::vector<std::string> listUSBDevices();
    // How many attached devices have the ids and, where given, the port number (>= 0) and the ids of
    // their hub (> 0).
    static int devicesWith(std::int64_t vid, std::int64_t pid, std::int64_t portNumber, std::int64_t parentVid,
                           std::int64_t parentPid);
    // Waits for a device with the ids (and the location id, unless 0) to be attached or to be there
    // already; its location id, or 0 after the time-out or when the in-process notification
    // "On_TestCancel" is posted.
    static std::uint32_t waitForUSBDevice(std::int64_t vid, std::int64_t pid, std::uint32_t locationId,
                                          std::chrono::milliseconds timeout);

    // Up to 63 hexadecimal digits, most significant first; stops at the first other character.
    static std::uint64_t hexTextToNumber(const std::string& text);
    // Upper-case hexadecimal digits, at most 9 of them (the low ones).
    static std::string numberToHexText(std::uint64_t number);

    // The registry the lookups ask (the system's by default); for tests.
    static void setRegistry(std::shared_ptr<UsbRegistry> registry);
    static std::shared_ptr<UsbRegistry> registry();
};
