#pragma once
// The transport under the HID library: it finds HID devices by USB identity, reports their arrival,
// removal and input reports, and writes output reports. The Linux one (udev + hidraw) is made by
// makeUdevHidTransport(); anything else that speaks this interface (a simulated device) can stand in.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "NvPlatformHid/NvPlatformHidExport.h"

#include "NvPlatformHid/NvPlatformHidExport.h"

namespace nvhid {

// Result codes of the transport, numbered like the IOKit return codes the HID layer reports.
namespace result {
inline constexpr std::int32_t kSuccess = 0;
inline constexpr std::int32_t kError = static_cast<std::int32_t>(0xE00002BCu);
inline constexpr std::int32_t kNoMemory = static_cast<std::int32_t>(0xE00002BDu);
inline constexpr std::int32_t kNoDevice = static_cast<std::int32_t>(0xE00002C0u);
inline constexpr std::int32_t kNotPrivileged = static_cast<std::int32_t>(0xE00002C1u);
inline constexpr std::int32_t kBadArgument = static_cast<std::int32_t>(0xE00002C2u);
inline constexpr std::int32_t kExclusiveAccess = static_cast<std::int32_t>(0xE00002C5u);
inline constexpr std::int32_t kUnsupported = static_cast<std::int32_t>(0xE00002C7u);
inline constexpr std::int32_t kIOError = static_cast<std::int32_t>(0xE00002CAu);
inline constexpr std::int32_t kNotOpen = static_cast<std::int32_t>(0xE00002CDu);
inline constexpr std::int32_t kBusy = static_cast<std::int32_t>(0xE00002D5u);
inline constexpr std::int32_t kTimeout = static_cast<std::int32_t>(0xE00002D6u);
inline constexpr std::int32_t kNotAttached = static_cast<std::int32_t>(0xE00002D9u);
inline constexpr std::int32_t kNotPermitted = static_cast<std::int32_t>(0xE00002E2u);
inline constexpr std::int32_t kUnderrun = static_cast<std::int32_t>(0xE00002E7u);
inline constexpr std::int32_t kAborted = static_cast<std::int32_t>(0xE00002EBu);
inline constexpr std::int32_t kNotResponding = static_cast<std::int32_t>(0xE00002EDu);
}  // namespace result

// One USB identity to match.
struct HidIdentity {
    std::int64_t productID = 0;
    std::int64_t vendorID = 0;
};

// One matched device. Writes may come from any thread; a device that has gone away fails them.
class NVPLATFORMHID_EXPORT HidDevice {
public:
    virtual ~HidDevice() = default;
    // The USB ids (0 when they cannot be read).
    virtual std::int32_t productId() const = 0;
    virtual std::int32_t vendorId() const = 0;
    virtual std::string path() const = 0;
    // Sends one output report and blocks until the device took it or failed. With report id 0 the
    // bytes go out as they are (a device with numbered reports reads the id from the first byte).
    // Returns a result code; kTimeout when the device did not take it in time.
    virtual std::int32_t writeReport(std::uint8_t reportId, const std::uint8_t* data, std::size_t length) = 0;
};

// Receives the transport's events, always on the main thread, one after the other.
class NVPLATFORMHID_EXPORT HidTransportListener {
public:
    virtual ~HidTransportListener() = default;
    virtual void onDeviceMatched(const std::shared_ptr<HidDevice>& device) = 0;
    virtual void onDeviceRemoved(const std::shared_ptr<HidDevice>& device) = 0;
    // The bytes (byte 0 is the report id of a numbered report) are valid during the call only.
    virtual void onInputReport(const std::shared_ptr<HidDevice>& device, std::uint32_t reportId,
                               const std::uint8_t* data, std::size_t length) = 0;
};

class NVPLATFORMHID_EXPORT HidTransport {
public:
    virtual ~HidTransport() = default;
    // Starts watching for devices of the identities: one match event per device present now and per
    // later arrival, one removal event per departure, and the input reports of every matched device.
    // The listener is held weakly. Returns a result code (kSuccess when watching works).
    virtual std::int32_t open(const std::vector<HidIdentity>& identities,
                              const std::shared_ptr<HidTransportListener>& listener) = 0;
    // The matched devices present now, in the order they arrived.
    virtual std::vector<std::shared_ptr<HidDevice>> devices() = 0;
    // Stops watching and reading; no event is delivered afterwards.
    virtual void close() = 0;
};

// The Linux transport: libudev enumeration and monitor of the hidraw subsystem, /dev/hidraw* reads
// and writes. Input reports are read by one thread per device and handed to the main thread.
NVPLATFORMHID_EXPORT std::shared_ptr<HidTransport> makeUdevHidTransport();

// One hidraw node with the ids of its USB device (0 when it has none).
struct HidrawNode {
    std::string devnode;
    std::string syspath;
    std::int32_t vendorId = 0;
    std::int32_t productId = 0;
};
// Every hidraw node in the udev database; absent when udev cannot be asked.
NVPLATFORMHID_EXPORT std::optional<std::vector<HidrawNode>> enumerateHidraw();

// The udev rule that lets the logged-in user open the maker's devices (installed under
// <prefix>/lib/udev/rules.d).
inline constexpr const char* kUdevRuleName = "70-cantoradesk-devices.rules";

// Opens a hidraw node for reading and writing. Null when it cannot be opened: the device is then
// not usable (it is not reported as matched) and the reason is logged (hidrawOpenFailure).
NVPLATFORMHID_EXPORT std::shared_ptr<HidDevice> openHidraw(const HidrawNode& node);
// The log line for a node that cannot be opened (error: the errno of the open): the node, its USB
// ids, the reason and the udev rule that grants access, with how to install and reload it.
NVPLATFORMHID_EXPORT std::string hidrawOpenFailure(const HidrawNode& node, int error);

}  // namespace nvhid
