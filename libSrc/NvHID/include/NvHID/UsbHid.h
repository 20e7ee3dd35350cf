#pragma once
// Access to the HID devices of a list of USB identities: keeps the matched devices present, hands
// every arrival, removal and input report to its delegate (on the main thread), sends output
// reports, and counts send time-outs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "NvCommonLib/Locked.h"
#include "NvHID/HexUtils.h"
#include "NvHID/UsbHidDelegate.h"
#include "NvPlatformHid/HidTransport.h"
#include "NvHID/NvHIDExport.h"

using HidDeviceRef = std::shared_ptr<nvhid::HidDevice>;
using HidTransportFactory = std::function<std::shared_ptr<nvhid::HidTransport>()>;

inline constexpr std::int32_t INTERFACE0_REPORT_MAX_SIZE = 1024;
// The send time-out code (IOKit's kIOReturnTimeout).
inline constexpr std::int32_t kIOReturnTimeout = nvhid::result::kTimeout;

class NVHID_EXPORT UsbHid : public std::enable_shared_from_this<UsbHid> {
public:
    // Creates the object for the identity dictionaries ({"productID": n, "vendorID": n}) and starts
    // matching at once. Without a transport the system's (udev + hidraw) is used.
    static std::shared_ptr<UsbHid> initWithDeviceIDs(const nlohmann::json& deviceIDs, std::int64_t reportID,
                                                     std::shared_ptr<nvhid::HidTransport> transport = nullptr);
    ~UsbHid();
    UsbHid(const UsbHid&) = delete;
    UsbHid& operator=(const UsbHid&) = delete;

    // Refreshes the device list (with a log line) / without one.
    void connectHID();
    void updateConnectHidDeviceArray();
    // Logs only: matching goes on.
    void closeHID();

    // Sends the bytes as one output report of report id reportID to the device; blocks until the
    // device took them or failed. Failures reach the delegate; ten time-outs in a row (no success,
    // no removal between) raise onUsbHidException once. With isAsync the write runs in the
    // background and the answer is true once it is queued.
    bool sendData(const Bytes& data, const HidDeviceRef& device, const std::string& description,
                  bool printOriginData, bool isAsync);
    bool sendData(const Bytes& data, const HidDeviceRef& device, const std::string& description) {
        return sendData(data, device, description, true, true);
    }

    // The first present device with both ids, in arrival order; null when none.
    HidDeviceRef getDeviceRefWith(std::int64_t pid, std::int64_t vid) const;
    // The text of a result code.
    static std::string stringFromError(std::uint32_t code);
    // The number of matched devices the transport holds now.
    static std::int64_t USBDeviceCount(const std::shared_ptr<nvhid::HidTransport>& transport);

    std::shared_ptr<nvhid::HidTransport> getManageRef() const;
    void setManageRef(std::shared_ptr<nvhid::HidTransport> transport);
    std::shared_ptr<UsbHidDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<UsbHidDelegate>& delegate);
    std::int64_t reportID() const { return mReportID; }
    void setReportID(std::int64_t id) { mReportID = id; }
    std::int64_t sendMsgFailedCount() const { return mSendMsgFailedCount.load(); }
    void setSendMsgFailedCount(std::int64_t n) { mSendMsgFailedCount = n; }
    // The device list as last published (replaced as a whole by each refresh).
    std::vector<HidDeviceRef> hidDeviceArray() const;
    std::string description() const;

private:
    class Listener;
    UsbHid() = default;
    void configWithDeivceIds(const nlohmann::json& deviceIDs);
    void handleDeviceMatching(const HidDeviceRef& device);
    void handleDeviceRemoval(const HidDeviceRef& device);
    void inputCallback(std::uint32_t reportID, const std::uint8_t* data, std::size_t length);

    Locked<std::shared_ptr<nvhid::HidTransport>> managerRef;
    std::shared_ptr<Listener> mListener;
    Locked<std::weak_ptr<UsbHidDelegate>> mDelegate;
    std::atomic<std::int64_t> mReportID{0};
    std::atomic<std::int64_t> mSendMsgFailedCount{0};
    Locked<std::shared_ptr<const std::vector<HidDeviceRef>>> mHidDeviceArray{std::make_shared<std::vector<HidDeviceRef>>()};
};
