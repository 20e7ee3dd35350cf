#pragma once
// One entry of the page's audio device lists: a microphone, an output, or "无" (none of either).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "DeviceBridge/DeviceBridgeExport.h"

enum class KindType { INPUT, OUTPUT, VIRTUAL };

// "audioinput", "audiooutput", "virtual"; no kind for any other text.
MEETINGDEVICEBRIDGE_EXPORT const char* kindTypeRawValue(KindType kind);
MEETINGDEVICEBRIDGE_EXPORT std::optional<KindType> kindTypeFromRawValue(const std::string& text);

struct MEETINGDEVICEBRIDGE_EXPORT AudioDeviceModel {
    std::optional<std::string> deviceId;
    std::optional<std::string> groupId;
    std::optional<KindType> kind;
    std::optional<std::string> label;
    std::optional<std::int64_t> isDefault;
    std::optional<bool> isNvDevice;

    // An entry from a dictionary; values of another type are left without a value.
    static AudioDeviceModel fromJSON(const nlohmann::json& value);
};

// Fields without a value are left out.
MEETINGDEVICEBRIDGE_EXPORT void to_json(nlohmann::json& j, const AudioDeviceModel& m);
MEETINGDEVICEBRIDGE_EXPORT void from_json(const nlohmann::json& j, AudioDeviceModel& m);
