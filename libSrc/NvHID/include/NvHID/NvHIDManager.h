#pragma once
// The face of the HID library: one process-wide object through which the device layer registers
// the USB identities it knows, sends frames to the attached device of a device type, and hears of
// attach, detach, received reports, sends, errors and the send time-out exception.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "NvCommonLib/WeakListenerSet.h"
#include "NvHID/UsbHid.h"
#include "NvHID/UsbHidDelegate.h"
#include "NvHID/NvHIDExport.h"

// The USB identities of the maker's devices.
inline constexpr std::int64_t primaryVendorID = 0x1FC9;
inline constexpr std::int64_t primaryProductID = 0x00A5;
inline constexpr std::int64_t secondVendorID = 0x047F;
inline constexpr std::int64_t secondProductID = 0x0160;
inline constexpr std::int64_t WrenVendorID = 0xE2B7;
inline constexpr std::int64_t WrenProductID = 0x364D;
inline constexpr std::int64_t WrenProVendorID = 0xE2B7;
inline constexpr std::int64_t WrenProProductID = 0x3650;
inline constexpr std::int64_t DongleVendorID = 0xE2B7;
inline constexpr std::int64_t DongleProductID = 0x5442;

class NVHID_EXPORT NvHIDManager : public UsbHidDelegate, public std::enable_shared_from_this<NvHIDManager> {
public:
    // The process-wide facade, created on first use and never freed.
    static std::shared_ptr<NvHIDManager> sharedInstance();
    // A facade of its own (the process uses sharedInstance()).
    NvHIDManager() = default;

    // Where the device access finds its devices: the system's transport unless set (a simulated one
    // in tests). Takes effect at the next createWithDeviceWith.
    void setTransportFactory(HidTransportFactory factory);

    // Creates the device access for the identity dictionaries once; later calls change nothing.
    void createWithDeviceWith(const nlohmann::json& deviceIDs, std::int64_t reportID);
    // Refreshes the device list.
    void connect();
    // Logs only.
    void disconnect();
    // Drops the device access; a later createWithDeviceWith makes a new one.
    void destory();
    // Sends to the first present device of the type (1 Heron, 2 Wren, 3 dongle); false when none.
    bool sendData(const Bytes& data, std::uint64_t type, const std::string& description);
    bool sendData(const Bytes& data, std::uint64_t type, const std::string& description, bool printOriginData,
                  bool isAsync);
    void reset() {}

    // Listeners are held weakly; a listener is in the list once.
    void registerDelegate(const std::shared_ptr<UsbHidDelegate>& listener);
    void unregisterDelegate(const std::shared_ptr<UsbHidDelegate>& listener);
    std::vector<std::shared_ptr<UsbHidDelegate>> getDelegateList() const;

    bool isConnected() const { return mIsConnected.load(); }
    void setIsConnected(bool connected) { mIsConnected = connected; }
    std::shared_ptr<UsbHid> hid() const;
    void setHid(std::shared_ptr<UsbHid> hid);

    // Events of the device access (main thread).
    void onUsbHidAttachWith(std::int32_t pid, std::int32_t vid) override;
    void onUsbHidDetachWith(std::int32_t pid, std::int32_t vid) override;
    void onUsbHidDidRecvData(const std::uint8_t* data, std::int64_t length, std::uint32_t reportID) override;
    void onUsbHidDidSendData(std::int64_t length, const std::string& description) override;
    void onUsbHidErrorInfo(const std::string& error) override;
    void onUsbHidException(std::int32_t code) override;

private:
    template <class F>
    void fanOut(F&& f) {
        for (auto& l : mUsbHidDelegateList.snapshot()) f(*l);
    }

    std::atomic<bool> mIsConnected{false};
    mutable std::mutex mMutex;
    std::shared_ptr<UsbHid> mHid;
    HidTransportFactory mTransportFactory;
    WeakListenerSet<UsbHidDelegate> mUsbHidDelegateList;
};
