#pragma once
// The device records the framework hands to the application, and the engine's state enumerations.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>
#include "NvDevice/NvDeviceExport.h"

// One unit of a microphone. -1 (0 for batteryState) marks a value that is not known.
class NVDEVICE_EXPORT DeviceInfo {
public:
    std::optional<std::string> mVersion;
    std::optional<std::string> mDeviceName;
    std::optional<std::string> mSN;
    bool isMajor = false;
    std::int64_t mDiskSize = -1;
    std::int64_t mDiskAvailableSize = -1;
    std::int64_t mPower = -1;
    std::optional<std::string> mMac;
    std::int32_t upANC = -1;
    std::int32_t downANC = -1;
    std::int32_t batteryState = 0;

    // "name", "sn", "version", "mac" when set; "power" when 0 or more; "available", "total" when
    // greater than 0; "upANC", "downANC" when 0 or more; "batteryState" when greater than 0; "major"
    // always (1 or 0).
    nlohmann::json toDict() const;
    // The JSON text of toDict (also the record's description in log lines).
    std::string toJson() const;
    std::string description() const { return toJson(); }
    // The name is set and at least 2 characters long.
    bool isValid() const;
};

using DeviceInfoList = std::vector<std::shared_ptr<DeviceInfo>>;

// One USB identity.
class NVDEVICE_EXPORT DeviceHidInfo {
public:
    std::int64_t productID = 0;
    std::int64_t vendorID = 0;

    static DeviceHidInfo initWith(std::int64_t productID, std::int64_t vendorID) { return {productID, vendorID}; }
    // {"vendorID": n, "productID": n}, the form of the HID layer's identity lists.
    nlohmann::json toDictionary() const { return {{"vendorID", vendorID}, {"productID", productID}}; }
};

// A camera's name and USB ids, as the application writes them.
class NVDEVICE_EXPORT CameraInfo {
public:
    std::string name;
    std::string pid;
    std::string vid;

    // A diagnostic dump of the USB devices (udev's usb subsystem) to the system log.
    static void getUSBInfo();
    // Runs the dump and returns an empty list.
    static std::vector<std::shared_ptr<CameraInfo>> getCameraInfoFromUSBInfoWith(const nlohmann::json& info);
};

enum class DEVICE_STATE { NONE, DISCONNECTED, CONNECTED };
enum class RecorderState { IDLE, RUNNING, PAUSE };
