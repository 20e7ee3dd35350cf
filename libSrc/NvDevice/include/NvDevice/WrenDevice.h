#pragma once
// The Wren microphone and its WrenPro edition: besides the common commands it reads the battery and
// the two noise-cancellation (ANC) levels and sets each level. Each answer goes to the callback kept
// for its kind.
#include <functional>

#include "NvDevice/NvBaseDevice.h"
#include "NvDevice/NvDeviceExport.h"

class NVDEVICE_EXPORT WrenDevice : public NvBaseDevice {
public:
    using ANCBlock = std::function<void(std::uint8_t up, std::uint8_t down, std::uint8_t third)>;
    using ANCSetBlock = std::function<void(std::uint8_t result)>;
    using BatteryBlock = std::function<void(std::uint8_t power, std::uint8_t state)>;

    WrenDevice();
    static nlohmann::json getWrenInfoArray();

    Bytes generate(std::uint8_t type, const Bytes& body) const override;
    void onUsbHidAttach() override;
    void onUsbHidDetach() override;

    // Battery query: (power, state) from the reply; (0, 0) while upgrading, when the send fails
    // or when the device goes away before it answers.
    // A query while one is pending sends nothing and takes over the answer.
    void getDeviceBattery(BatteryBlock block);
    // ANC query: (up, down, third) from the reply; zeros while upgrading, when the send fails or when
    // the device goes away before it answers.
    void getStreamANCWith(ANCBlock block);
    // Sets the up (0xB7) or down (0xB8) level; the reply's result byte, 0 while upgrading, when the
    // send fails or when the device goes away before it answers. Sets queue behind each other:
    // every one is sent, in call order.
    void sendStreamANCWith(std::uint8_t type, std::int8_t value, ANCSetBlock completion);
    static Bytes createDataWith(std::int8_t value) { return Bytes{static_cast<std::uint8_t>(value)}; }

    ANCBlock deviceANCBlock() const;
    ANCSetBlock ANCUpSetBlock() const;
    ANCSetBlock ANCDownSetBlock() const;
    BatteryBlock deviceGetBatteryBlock() const;

protected:
    std::uint8_t reportId() const override { return WREN_REPORT_ID; }
    std::uint64_t deviceType() const override { return 2; }
    std::string queueName() const override { return "HeronDevice"; }
    std::string syntheticName() const override { return "Vocari-Wren"; }
    void handleModelReply(std::uint8_t type, const Bytes& frame, bool answered) override;

private:
    ANCBlock mDeviceANCBlock;
    ANCSetBlock mANCUpSetBlock;
    ANCSetBlock mANCDownSetBlock;
    BatteryBlock mDeviceGetBatteryBlock;
};
