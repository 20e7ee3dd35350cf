/*
 * Finds the running applications whose bundle identifier contains one of the configured meeting
 * software names. The names come from the stored preference, or from a built-in list when that is
 * unusable, and are read anew for each search.
 */
#include "DeviceBridge/MeetingSoftUtils.h"

#include "Model/util/RunningApplications.h"
#include "NvCommonLib/LmPrefManager.h"

std::string SoftInfo::description() const {
    // Appended in order: GCC 12 at -O3 wrongly warns of overlap on a literal put before a temporary string.
    std::string text = "{";
    text.append(pkgName.value_or("")).append(" : ").append(appName.value_or("")).append("}");
    return text;
}

const std::vector<std::string>& MeetingSoftUtils::defaultPkgNames() {
    static const std::vector<std::string> names{"com.dingtalk.mac.tblive", "com.tencent.meeting", "com.tencent.xinWeChat"};
    return names;
}

std::vector<std::string> MeetingSoftUtils::MEETING_SOFT_PKG_NAMES() {
    const auto stored = LmPrefManager::objectForKey(KEY_MEETING_SOFT_PKG_NAMES);
    // An empty array is valid and matches nothing. One entry that is not a string discards the
    // whole list in favour of the defaults. Empty strings are dropped, because find would match
    // them in any identifier.
    if (stored && stored->is_array()) {
        std::vector<std::string> names;
        for (const auto& v : *stored) {
            if (!v.is_string()) return defaultPkgNames();
            if (!v.get_ref<const std::string&>().empty()) names.push_back(v.get<std::string>());
        }
        return names;
    }
    return defaultPkgNames();
}

std::vector<SoftInfo> MeetingSoftUtils::getLiveMeetingSofts() {
    const auto patterns = MEETING_SOFT_PKG_NAMES();
    std::vector<SoftInfo> result;
    for (const auto& app : RunningApplications::list()) {
        if (!app.bundleId) continue;
        for (const auto& pattern : patterns) {
            // A substring test, so "com.tencent.meeting" also finds "com.tencent.meeting.helper".
            // An application matching two patterns is listed twice.
            if (app.bundleId->find(pattern) != std::string::npos) result.emplace_back(app.bundleId, app.name);
        }
    }
    return result;
}

std::string MeetingSoftUtils::describe(const std::vector<SoftInfo>& softs) {
    std::string out = "[";
    for (std::size_t i = 0; i < softs.size(); ++i) {
        if (i) out += ", ";
        out += softs[i].description();
    }
    return out + "]";
}
