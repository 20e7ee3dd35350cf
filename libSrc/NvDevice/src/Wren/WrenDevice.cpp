/*
 * Adds battery and ANC commands to the base device. Each request stores its callback in a member
 * for its kind and goes out through the base class queue; the reply comes back through
 * handleModelReply, which calls the stored callback with bytes of the frame. Zeros tell a caller
 * that the request was refused, not sent or cut off by a detach. The stored callbacks are shared
 * between threads, so they are written and read under the base lock.
 */
#include "NvDevice/WrenDevice.h"

#include "NvCommonLib/NvLog.h"

// The NvBaseDevice constructor makes no command queue; this reset does, and dispatchCommand needs
// one.
WrenDevice::WrenDevice() { reset(); }

nlohmann::json WrenDevice::getWrenInfoArray() {
    return nlohmann::json::array({DeviceHidInfo::initWith(WrenProductID, WrenVendorID).toDictionary(),
                                  DeviceHidInfo::initWith(WrenProProductID, WrenProVendorID).toDictionary()});
}

Bytes WrenDevice::generate(std::uint8_t type, const Bytes& body) const {
    return generateFrame(WREN_REPORT_ID, type, body, true);
}

void WrenDevice::onUsbHidAttach() {
    NVLOG_LI("%s", "Wren onUsbHidAttach");
    NvBaseDevice::onUsbHidAttach();
}

void WrenDevice::onUsbHidDetach() {
    NVLOG_LI("%s", "onUsbHidDetach");
    NvBaseDevice::onUsbHidDetach();
}

void WrenDevice::getDeviceBattery(BatteryBlock block) {
    sendQuery(
        WREN_GET_BATTERY, "TYPE_GET_BATTERY", "INVALID queryVersion, Current is isUpgrading",
        [this, block] { mDeviceGetBatteryBlock = block; },
        [block] {
            // Called when this request itself was refused, went stale or could not be sent, so it
            // answers its own caller and not the stored one.
            if (block) block(0, 0);
        },
        [this] {
            // While the query was out, a newer caller may have replaced the callback. Reading the
            // member now answers the latest caller, not the one that started the query.
            if (auto stored = deviceGetBatteryBlock()) stored(0, 0);
        });
}

void WrenDevice::getStreamANCWith(ANCBlock block) {
    sendQuery(
        WREN_GET_ANC, "TYPE_GET_ANC", "INVALID queryANC, Current is isUpgrading",
        [this, block] { mDeviceANCBlock = block; },
        [block] {
            if (block) block(0, 0, 0);
        },
        [this] {
            if (auto stored = deviceANCBlock()) stored(0, 0, 0);
        });
}

void WrenDevice::sendStreamANCWith(std::uint8_t type, std::int8_t value, ANCSetBlock completion) {
    if (isUpgrading()) {
        NVLOG_LW("%s", "INVALID queryANC, Current is isUpgrading");
        if (completion) completion(0);
        return;
    }
    // A setting while one of the same direction is pending is not folded into it: it queues behind
    // it, keeps its own level and gets its own answer.
    dispatchCommand(
        [this, type, value, completion](std::uint64_t gen) {
            // Stored only when the command's turn comes, not at the call: an earlier setting of
            // the same direction may still be waiting and needs its own callback until then. Types
            // other than WREN_SET_UP_ANC use the down member.
            withLock([&] { (type == WREN_SET_UP_ANC ? mANCUpSetBlock : mANCDownSetBlock) = completion; });
            const CommandEnd end =
                sendAndWait(gen, type, generate(type, createDataWith(value)), "syncLightState", DEFAULT_MAX_RETRY, false);
            // Not sent, or the device went away before it answered: the setting did not happen.
            if ((end == CommandEnd::NOT_SENT || end == CommandEnd::DETACHED) && completion) completion(0);
        },
        [completion] {
            if (completion) completion(0);
        });
}

void WrenDevice::handleModelReply(std::uint8_t type, const Bytes& frame, bool answered) {
    if (!answered) return;  // a late or repeated reply does not answer a request again
    const std::uint8_t b6 = frameByte(frame, 6);
    const std::uint8_t b7 = frameByte(frame, 7);
    const std::uint8_t b8 = frameByte(frame, 8);
    switch (type) {
        case WREN_GET_ANC:
            // The getter returns a copy made under the lock, and the call happens after the lock
            // is released, so a callback may issue further commands.
            if (auto b = deviceANCBlock()) b(b6, b7, b8);
            break;
        case WREN_SET_UP_ANC:
            if (auto b = ANCUpSetBlock()) b(b6);
            break;
        case WREN_SET_DOWN_ANC:
            if (auto b = ANCDownSetBlock()) b(b6);
            break;
        case WREN_GET_BATTERY:
            if (auto b = deviceGetBatteryBlock()) b(b6, b7);
            break;
        default: break;
    }
}

WrenDevice::ANCBlock WrenDevice::deviceANCBlock() const {
    return withLock([&] { return mDeviceANCBlock; });
}
WrenDevice::ANCSetBlock WrenDevice::ANCUpSetBlock() const {
    return withLock([&] { return mANCUpSetBlock; });
}
WrenDevice::ANCSetBlock WrenDevice::ANCDownSetBlock() const {
    return withLock([&] { return mANCDownSetBlock; });
}
WrenDevice::BatteryBlock WrenDevice::deviceGetBatteryBlock() const {
    return withLock([&] { return mDeviceGetBatteryBlock; });
}
