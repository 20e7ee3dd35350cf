/*
 * Gives the dongle its ids and its frames, padded to full size under its own report id; attach and
 * detach add a log line and leave the work to the base class.
 */
#include "NvDevice/DongleDevice.h"

#include "NvCommonLib/NvLog.h"

DongleDevice::DongleDevice() { reset(); }

nlohmann::json DongleDevice::getDongleInfoArray() {
    return nlohmann::json::array({DeviceHidInfo::initWith(DongleProductID, DongleVendorID).toDictionary()});
}

Bytes DongleDevice::generate(std::uint8_t type, const Bytes& body) const {
    return generateFrame(DONGLE_REPORT_ID, type, body, true);
}

void DongleDevice::onUsbHidAttach() {
    NVLOG_LI("%s", "Wren onUsbHidAttach");
    NvBaseDevice::onUsbHidAttach();
}

void DongleDevice::onUsbHidDetach() {
    NVLOG_LI("%s", "onUsbHidDetach");
    NvBaseDevice::onUsbHidDetach();
}
