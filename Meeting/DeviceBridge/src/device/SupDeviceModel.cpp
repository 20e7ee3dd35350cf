/*
 * Converts a device description to and from JSON. Reading resets the model, takes only fields of
 * the expected type and then lets the alias decide whether the device is a camera. Both ways of
 * writing share one helper, which leaves out unset strings.
 */
#include "DeviceBridge/SupDeviceModel.h"

namespace {

// A template because nlohmann::json sorts its keys while ordered_json keeps the order of the calls
// below, which therefore fixes the text from toJSONString.
template <class Json>
void writeFields(Json& j, const SupDeviceModel& m) {
    auto put = [&](const char* key, const std::optional<std::string>& v) {
        if (v) j[key] = *v;
    };
    put("aliasName", m.aliasName);
    put("btNameRegular", m.btNameRegular);
    put("btMac", m.btMac);
    put("btName", m.btName);
    put("buyUrl", m.buyUrl);
    put("deviceModel", m.deviceModel);
    put("displayName", m.displayName);
    put("imgUrl", m.imgUrl);
    put("otaType", m.otaType);
    put("usbName", m.usbName);
    put("usbPid", m.usbPid);
    put("usbSerial", m.usbSerial);
    put("usbVid", m.usbVid);
    put("vendor", m.vendor);
    j["isCamera"] = m.isCamera;
}

}  // namespace

// Only ever sets the flag, and runs last in from_json: an alias containing "Osprey" gives true
// even if the JSON says false.
void SupDeviceModel::didFinishMapping() {
    if (aliasName && (aliasName->find("Osprey") != std::string::npos || aliasName->find("Plover") != std::string::npos)) {
        isCamera = true;
    }
}

void to_json(nlohmann::json& j, const SupDeviceModel& m) {
    j = nlohmann::json::object();
    writeFields(j, m);
}

void from_json(const nlohmann::json& j, SupDeviceModel& m) {
    m = SupDeviceModel{};
    // Anything but an object leaves a default model and throws nothing.
    if (!j.is_object()) return;
    auto get = [&](const char* key, std::optional<std::string>& v) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) v = it->template get<std::string>();
    };
    get("aliasName", m.aliasName);
    get("btNameRegular", m.btNameRegular);
    get("btMac", m.btMac);
    get("btName", m.btName);
    get("buyUrl", m.buyUrl);
    get("deviceModel", m.deviceModel);
    get("displayName", m.displayName);
    get("imgUrl", m.imgUrl);
    get("otaType", m.otaType);
    get("usbName", m.usbName);
    get("usbPid", m.usbPid);
    get("usbSerial", m.usbSerial);
    get("usbVid", m.usbVid);
    get("vendor", m.vendor);
    if (auto it = j.find("isCamera"); it != j.end() && it->is_boolean()) m.isCamera = it->get<bool>();
    m.didFinishMapping();
}

SupDeviceModel SupDeviceModel::fromJSON(const nlohmann::json& value) {
    SupDeviceModel m;
    from_json(value, m);
    return m;
}

std::string SupDeviceModel::toJSONString() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    writeFields(j, *this);
    // Invalid UTF-8 is replaced; the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
