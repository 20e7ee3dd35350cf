/*
 * Keeps two independent values in the preferences, the meeting's info as JSON text and its
 * duration as an integer, each under its own key.
 */
#include "Model/store/TovMeetingInfoManager.h"

#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/LmPrefManager.h"

// False means that no info was given, and the stored entry is then left alone. Info that yields no
// text removes the entry and still returns true.
bool TovMeetingInfoManager::saveMeetingInfo(const std::optional<nlohmann::json>& info) {
    if (!info) return false;
    auto text = jsonTextFromObject(*info);
    if (text) {
        LmPrefManager::setObject(nlohmann::json(*text), MEETING_INFO_KEY);
    } else {
        LmPrefManager::removeKey(MEETING_INFO_KEY);
    }
    return true;
}

bool TovMeetingInfoManager::removeMeetingInfo() {
    LmPrefManager::removeKey(MEETING_INFO_KEY);
    return true;
}

std::string TovMeetingInfoManager::getMeetingInfo() {
    auto v = LmPrefManager::objectForKey(MEETING_INFO_KEY);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool TovMeetingInfoManager::saveMeetingDuration(std::int64_t duration) {
    LmPrefManager::setObject(nlohmann::json(duration), MEETING_DURATION_KEY);
    return true;
}

bool TovMeetingInfoManager::removeMeetingDuration() {
    LmPrefManager::removeKey(MEETING_DURATION_KEY);
    return true;
}

std::int64_t TovMeetingInfoManager::getMeetingDuration() {
    auto v = LmPrefManager::objectForKey(MEETING_DURATION_KEY);
    // A missing or non-integer entry reads as 0, so a stored duration of 0 looks the same as none.
    return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}
