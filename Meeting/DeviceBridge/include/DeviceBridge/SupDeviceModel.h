#pragma once
// A device the page says the application supports, as the page describes it. The page sends a list
// of these; the meeting engine keeps it and tells which one is the microphone in use.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "DeviceBridge/DeviceBridgeExport.h"
#include "Model/FinishMeetingModel.h"  // RequestBaseModel

struct MEETINGDEVICEBRIDGE_EXPORT SupDeviceModel {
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

    // Run once the record has been filled from a dictionary: an alias naming one of the cameras
    // ("Osprey", "Plover", exact case) marks the record as a camera.
    void didFinishMapping();

    // A record from a dictionary (missing keys keep their initial values, other keys and values of
    // another type are ignored); an empty record when the value is no object.
    static SupDeviceModel fromJSON(const nlohmann::json& value);
    // The compact JSON text: the fields that have a value, in declaration order, and "isCamera".
    std::string toJSONString() const;
};

MEETINGDEVICEBRIDGE_EXPORT void to_json(nlohmann::json& j, const SupDeviceModel& m);
MEETINGDEVICEBRIDGE_EXPORT void from_json(const nlohmann::json& j, SupDeviceModel& m);
