#pragma once
// Listener of the HID layer's events. Every operation is optional (empty by default).
#include <cstdint>
#include <string>
#include "NvHID/NvHIDExport.h"

class NVHID_EXPORT UsbHidDelegate {
public:
    virtual ~UsbHidDelegate() = default;
    virtual void onUsbHidAttachWith(std::int32_t /*pid*/, std::int32_t /*vid*/) {}
    virtual void onUsbHidDetachWith(std::int32_t /*pid*/, std::int32_t /*vid*/) {}
    // The bytes are valid during the call only; a receiver copies what it keeps.
    virtual void onUsbHidDidRecvData(const std::uint8_t* /*data*/, std::int64_t /*length*/, std::uint32_t /*reportID*/) {}
    virtual void onUsbHidDidSendData(std::int64_t /*length*/, const std::string& /*description*/) {}
    virtual void onUsbHidErrorInfo(const std::string& /*error*/) {}
    virtual void onUsbHidException(std::int32_t /*code*/) {}
};
