#pragma once
// The running meeting's ids ("meetingInfo", the JSON text of a map) and its duration ("meetingDuration",
// milliseconds) in the user preferences, so that a meeting that did not end cleanly is still reported
// at the next start. Class-level operations; any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Model/ModelExport.h"

class MEETINGMODEL_EXPORT TovMeetingInfoManager {
public:
    static constexpr const char* MEETING_INFO_KEY = "meetingInfo";
    static constexpr const char* MEETING_DURATION_KEY = "meetingDuration";

    // Stores the map's JSON text; false (nothing changes) without a map. A map without a JSON form
    // clears the key instead.
    static bool saveMeetingInfo(const std::optional<nlohmann::json>& info);
    static bool removeMeetingInfo();
    // The stored text, or "".
    static std::string getMeetingInfo();
    static bool saveMeetingDuration(std::int64_t duration);
    static bool removeMeetingDuration();
    // The stored integer, or 0.
    static std::int64_t getMeetingDuration();
};
