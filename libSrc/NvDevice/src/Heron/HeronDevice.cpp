/*
 * Gives the base device what is particular to Heron: its two USB identities, its frame format and
 * a flag cleared by its reset. Attach and detach are logged and passed on to NvBaseDevice, which
 * does the queueing and waiting.
 */
#include "NvDevice/HeronDevice.h"

#include "NvCommonLib/NvLog.h"

HeronDevice::HeronDevice() {
    NVLOG_LI("%s", "create");
    reset();
}

nlohmann::json HeronDevice::getHeronInfoArray() {
    return nlohmann::json::array({DeviceHidInfo::initWith(primaryProductID, primaryVendorID).toDictionary(),
                                  DeviceHidInfo::initWith(secondProductID, secondVendorID).toDictionary()});
}

Bytes HeronDevice::generate(std::uint8_t type, const Bytes& body) const {
    return generateFrame(HERON_REPORT_ID, type, body, false);
}

void HeronDevice::reset() {
    mIsConnectMinorDevice = false;
    NvBaseDevice::reset();
}

void HeronDevice::onUsbHidAttach() {
    NVLOG_LI("%s", "onUsbHidAttach");
    NvBaseDevice::onUsbHidAttach();
}

void HeronDevice::onUsbHidDetach() {
    NVLOG_LI("%s", "onUsbHidDetach");
    NvBaseDevice::onUsbHidDetach();
}

void HeronDevice::destory() {
    NVLOG_LI("%s", "destory");
    // The local shared pointer keeps the manager alive during the call.
    if (auto hid = hidManager()) hid->destory();
}
