#pragma once
// The maker's USB dongle: the Wren's 1024-byte frames with its own report id, and only the common
// commands (the device manager sends it the version query and the firmware upgrade).
#include "NvDevice/NvBaseDevice.h"
#include "NvDevice/NvDeviceExport.h"

class NVDEVICE_EXPORT DongleDevice : public NvBaseDevice {
public:
    DongleDevice();
    static nlohmann::json getDongleInfoArray();

    Bytes generate(std::uint8_t type, const Bytes& body) const override;
    void onUsbHidAttach() override;
    void onUsbHidDetach() override;
    void disConnect() { disconnect(); }

protected:
    std::uint8_t reportId() const override { return DONGLE_REPORT_ID; }
    std::uint64_t deviceType() const override { return 3; }
    std::string queueName() const override { return "DongleDevice"; }
    std::string syntheticName() const override { return "Vocari-Wren"; }
};
