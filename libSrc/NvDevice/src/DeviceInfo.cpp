/*
 * Turns what is known about a device into JSON, checks that its name is usable, and writes the USB
 * devices known to udev to syslog. The JSON side reads only the object's own fields, and the USB
 * walk keeps nothing once it returns.
 */
#include "NvDevice/DeviceInfo.h"

#include <libudev.h>
#include <syslog.h>

#include "NvCommonLib/JsonUtils.h"

// Fields without a value are left out instead of being written as null, so a reader must expect
// missing keys; only "major" is always there.
nlohmann::json DeviceInfo::toDict() const {
    nlohmann::json d = nlohmann::json::object();
    if (mDeviceName) d["name"] = *mDeviceName;
    if (mSN) d["sn"] = *mSN;
    if (mVersion) d["version"] = *mVersion;
    if (mMac) d["mac"] = *mMac;
    if (mPower >= 0) d["power"] = mPower;  // an empty battery reads 0, which is a value
    // Unlike the battery level, a size of 0 counts as unknown and is left out.
    if (mDiskAvailableSize > 0) d["available"] = mDiskAvailableSize;
    if (mDiskSize > 0) d["total"] = mDiskSize;
    if (upANC >= 0) d["upANC"] = upANC;
    if (downANC >= 0) d["downANC"] = downANC;
    if (batteryState > 0) d["batteryState"] = batteryState;
    d["major"] = isMajor ? 1 : 0;
    return d;
}

std::string DeviceInfo::toJson() const { return jsonTextFromObject(toDict()).value_or("{}"); }

// Counts characters, not bytes: "ab" passes, while a single two-byte letter such as "é" counts as
// 1 and fails.
bool DeviceInfo::isValid() const {
    if (!mDeviceName) return false;
    std::size_t chars = 0;
    for (unsigned char c : *mDeviceName) chars += (c & 0xC0) != 0x80;  // UTF-8 lead bytes
    return chars >= 2;
}

void CameraInfo::getUSBInfo() {
    struct udev* u = udev_new();
    if (!u) {
        syslog(LOG_DEBUG, "status : %d", -1);
        return;
    }
    struct udev_enumerate* en = udev_enumerate_new(u);
    if (en && udev_enumerate_add_match_subsystem(en, "usb") >= 0 && udev_enumerate_scan_devices(en) >= 0) {
        struct udev_list_entry* e;
        udev_list_entry_foreach(e, udev_enumerate_get_list_entry(en)) {
            struct udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(e));
            // A device can vanish between the scan and this lookup; the walk then goes on with the
            // next.
            if (!dev) {
                syslog(LOG_DEBUG, "cannot read %s", udev_list_entry_get_name(e));
                continue;
            }
            syslog(LOG_DEBUG, "\n\n---------------");
            if (const char* name = udev_device_get_sysname(dev)) syslog(LOG_DEBUG, "%s", name);
            struct udev_list_entry* p;
            udev_list_entry_foreach(p, udev_device_get_properties_list_entry(dev)) {
                const char* v = udev_list_entry_get_value(p);
                syslog(LOG_DEBUG, "%s : %s", udev_list_entry_get_name(p), v ? v : "");
            }
            udev_device_unref(dev);
        }
    }
    // The paths used in the loop belong to the enumeration, so it is released only after the walk.
    if (en) udev_enumerate_unref(en);
    udev_unref(u);
}

std::vector<std::shared_ptr<CameraInfo>> CameraInfo::getCameraInfoFromUSBInfoWith(const nlohmann::json&) {
    getUSBInfo();
    return {};
}
