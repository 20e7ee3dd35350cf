#pragma once
// One supported-device record as the page sends it; the JSON keys are the field names. An alias
// naming one of the cameras marks the record as a camera once it has been read; otherwise isCamera is
// what the page sent (false when it sent none).
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Engine/EngineExport.h"

struct MEETINGENGINE_EXPORT SupDeviceModel {
    std::optional<std::string> aliasName;
    std::optional<std::string> btNameRegular;
    std::optional<std::string> btMac;
    std::optional<std::string> btName;
    std::optional<std::string> buyUrl;
    std::optional<std::string> deviceModel;
    std::optional<std::string> displayName;
    std::optional<std::string> imgUrl;
    std::optional<std::string> otaType;
    std::optional<std::string> usbName;
    std::optional<std::string> usbPid;
    std::optional<std::string> usbSerial;
    std::optional<std::string> usbVid;
    std::optional<std::string> vendor;
    bool isCamera = false;

    // True when the alias names one of the camera models ("Osprey", "Plover", exact case).
    static bool aliasIsCamera(const std::optional<std::string>& aliasName);
    // Run once the record has been filled from a dictionary.
    void didFinishMapping();
    // A record from a dictionary (missing keys keep their initial values, values of another type are
    // ignored); an empty record when the value is no object.
    static SupDeviceModel fromJSON(const nlohmann::json& value);
    // The compact JSON text: the fields that have a value, in declaration order, and "isCamera".
    std::string toJSONString() const;
};

// The texts that are present, under their field names, and isCamera.
MEETINGENGINE_EXPORT void to_json(nlohmann::json& j, const SupDeviceModel& model);
// Keys that are absent or not texts leave the field empty; then didFinishMapping.
MEETINGENGINE_EXPORT void from_json(const nlohmann::json& j, SupDeviceModel& model);

// The page's list: an entry may be absent (a record that could not be read).
using SupDeviceModelRef = std::shared_ptr<SupDeviceModel>;
using SupportDeviceList = std::vector<SupDeviceModelRef>;

// The list from a JSON array text; nothing when the text is no JSON array. Elements that are no
// objects become absent entries.
MEETINGENGINE_EXPORT std::optional<SupportDeviceList> supportDeviceListFromJson(const std::string& text);
// The list as a JSON array text; an absent entry is written as null.
MEETINGENGINE_EXPORT std::string supportDeviceListToJson(const SupportDeviceList& list);
