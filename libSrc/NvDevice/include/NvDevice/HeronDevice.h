#pragma once
// The Heron microphone. A Heron installation can be a cascade of units; the unit on USB lists the
// units it knows in its version reply, and when it lists none it is a minor unit.
#include <atomic>

#include "NvDevice/NvBaseDevice.h"
#include "NvDevice/NvDeviceExport.h"

class NVDEVICE_EXPORT HeronDevice : public NvBaseDevice {
public:
    HeronDevice();
    // The Heron's two USB identities, as identity dictionaries.
    static nlohmann::json getHeronInfoArray();

    Bytes generate(std::uint8_t type, const Bytes& body) const override;
    void reset() override;
    void onUsbHidAttach() override;
    void onUsbHidDetach() override;
    // Drops the HID facade's device access.
    void destory();

    // Attached, and the last version reply listed no unit.
    bool isConnectMinorDevice() const { return isConnected() && mIsConnectMinorDevice.load(); }
    void setIsConnectMinorDevice(bool minor) { mIsConnectMinorDevice = minor; }

protected:
    std::uint8_t reportId() const override { return HERON_REPORT_ID; }
    std::uint64_t deviceType() const override { return 1; }
    std::string queueName() const override { return "HeronDevice"; }
    std::string syntheticName() const override { return "Vocari-Heron"; }
    bool releasesWrenTypes() const override { return false; }
    void onVersionCount(std::size_t count) override { mIsConnectMinorDevice = count == 0; }

private:
    std::atomic<bool> mIsConnectMinorDevice{false};
};
