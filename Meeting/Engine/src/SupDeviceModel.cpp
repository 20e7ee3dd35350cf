/*
 * Converts descriptions of supported devices between JSON and SupDeviceModel, singly or as a list.
 * One table of keys and member pointers drives both directions, so reading and writing can't drift
 * apart. Reading is lenient: unusable values are dropped instead of raising an error, and the
 * camera flag is then corrected from the alias.
 */
#include "Engine/SupDeviceModel.h"

namespace {
struct TextField {
    const char* key;
    std::optional<std::string> SupDeviceModel::*field;
};
constexpr TextField kTextFields[] = {
    {"aliasName", &SupDeviceModel::aliasName}, {"btNameRegular", &SupDeviceModel::btNameRegular},
    {"btMac", &SupDeviceModel::btMac},         {"btName", &SupDeviceModel::btName},
    {"buyUrl", &SupDeviceModel::buyUrl},       {"deviceModel", &SupDeviceModel::deviceModel},
    {"displayName", &SupDeviceModel::displayName}, {"imgUrl", &SupDeviceModel::imgUrl},
    {"otaType", &SupDeviceModel::otaType},     {"usbName", &SupDeviceModel::usbName},
    {"usbPid", &SupDeviceModel::usbPid},       {"usbSerial", &SupDeviceModel::usbSerial},
    {"usbVid", &SupDeviceModel::usbVid},       {"vendor", &SupDeviceModel::vendor},
};
}  // namespace

// The match is case-sensitive and accepts the word anywhere in the alias.
bool SupDeviceModel::aliasIsCamera(const std::optional<std::string>& aliasName) {
    if (!aliasName) return false;
    return aliasName->find("Osprey") != std::string::npos || aliasName->find("Plover") != std::string::npos;
}

namespace {
template <class Json>
void writeFields(Json& j, const SupDeviceModel& model) {
    for (const auto& f : kTextFields) {
        // Unset fields are left out, not written as null.
        if (const auto& v = model.*f.field) j[f.key] = *v;
    }
    j["isCamera"] = model.isCamera;
}
}  // namespace

void SupDeviceModel::didFinishMapping() {
    // Only ever raises the flag: alias "Osprey 2" with "isCamera": false ends up true, while
    // another alias keeps the value read.
    if (aliasIsCamera(aliasName)) isCamera = true;
}

SupDeviceModel SupDeviceModel::fromJSON(const nlohmann::json& value) {
    SupDeviceModel m;
    from_json(value, m);
    return m;
}

std::string SupDeviceModel::toJSONString() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    writeFields(j, *this);
    // Invalid UTF-8 is replaced, where the default handler would throw. The ordered type keeps the
    // table's key order, with isCamera last.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void to_json(nlohmann::json& j, const SupDeviceModel& model) {
    j = nlohmann::json::object();
    writeFields(j, model);
}

void from_json(const nlohmann::json& j, SupDeviceModel& model) {
    // Reset first, so a reused model keeps no old values, even when the input isn't an object.
    model = SupDeviceModel{};
    if (!j.is_object()) return;
    for (const auto& f : kTextFields) {
        const auto it = j.find(f.key);
        // A value of another type counts as unset: a numeric usbPid stays empty.
        if (it != j.end() && it->is_string()) model.*f.field = it->get<std::string>();
    }
    if (const auto it = j.find("isCamera"); it != j.end() && it->is_boolean()) model.isCamera = it->get<bool>();
    model.didFinishMapping();
}

std::optional<SupportDeviceList> supportDeviceListFromJson(const std::string& text) {
    // Parsing without exceptions; bad text gives a discarded value, reported as nullopt.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    SupportDeviceList list;
    list.reserve(j.size());
    for (const auto& e : j) {
        if (!e.is_object()) {
            // Null keeps positions: [{}, 5] gives a model, then null, and supportDeviceListToJson
            // writes that null back.
            list.push_back(nullptr);
            continue;
        }
        auto model = std::make_shared<SupDeviceModel>();
        from_json(e, *model);
        list.push_back(std::move(model));
    }
    return list;
}

std::string supportDeviceListToJson(const SupportDeviceList& list) {
    auto j = nlohmann::json::array();
    for (const auto& e : list) {
        if (e) {
            j.push_back(*e);
        } else {
            j.push_back(nullptr);
        }
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
