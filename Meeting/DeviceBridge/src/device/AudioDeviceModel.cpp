/*
 * Converts audio device descriptions between the bridge's model and the JSON exchanged with the
 * page. Every field is optional: a set field is written under its key and an unset one is left
 * out, while reading accepts a value only when its JSON type fits. Kinds travel as text through
 * one pair of functions, so both directions share the same names.
 */
#include "DeviceBridge/AudioDeviceModel.h"

const char* kindTypeRawValue(KindType kind) {
    switch (kind) {
        case KindType::INPUT: return "audioinput";
        case KindType::OUTPUT: return "audiooutput";
        case KindType::VIRTUAL: return "virtual";
    }
    return "";
}

// Tries each kind's own text, so "audiooutput" gives OUTPUT, while unknown text or different
// letter case gives nullopt.
std::optional<KindType> kindTypeFromRawValue(const std::string& text) {
    for (KindType k : {KindType::INPUT, KindType::OUTPUT, KindType::VIRTUAL}) {
        if (text == kindTypeRawValue(k)) return k;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& j, const AudioDeviceModel& m) {
    j = nlohmann::json::object();
    if (m.deviceId) j["deviceId"] = *m.deviceId;
    if (m.groupId) j["groupId"] = *m.groupId;
    if (m.kind) j["kind"] = kindTypeRawValue(*m.kind);
    if (m.label) j["label"] = *m.label;
    if (m.isDefault) j["isDefault"] = *m.isDefault;
    if (m.isNvDevice) j["isNvDevice"] = *m.isNvDevice;
}

void from_json(const nlohmann::json& j, AudioDeviceModel& m) {
    // Starts from an empty model, so a reused target keeps no fields from earlier data, even when
    // the value is no object.
    m = AudioDeviceModel{};
    if (!j.is_object()) return;
    auto text = [&](const char* key, std::optional<std::string>& v) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) v = it->get<std::string>();
    };
    text("deviceId", m.deviceId);
    text("groupId", m.groupId);
    text("label", m.label);
    if (auto it = j.find("kind"); it != j.end() && it->is_string()) m.kind = kindTypeFromRawValue(it->get<std::string>());
    // An integer here, not a boolean: JSON true fails this test and leaves the field unset.
    if (auto it = j.find("isDefault"); it != j.end() && it->is_number_integer()) m.isDefault = it->get<std::int64_t>();
    if (auto it = j.find("isNvDevice"); it != j.end() && it->is_boolean()) m.isNvDevice = it->get<bool>();
}

AudioDeviceModel AudioDeviceModel::fromJSON(const nlohmann::json& value) {
    AudioDeviceModel m;
    from_json(value, m);
    return m;
}
