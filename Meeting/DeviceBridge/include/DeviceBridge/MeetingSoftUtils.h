#pragma once
// Which of the known meeting applications are running.
#include <optional>
#include <string>
#include <vector>

#include "DeviceBridge/DeviceBridgeExport.h"

class MEETINGDEVICEBRIDGE_EXPORT SoftInfo {
public:
    SoftInfo(std::optional<std::string> pkgName, std::optional<std::string> appName)
        : pkgName(std::move(pkgName)), appName(std::move(appName)) {}

    std::optional<std::string> pkgName;
    std::optional<std::string> appName;

    // "{pkg : name}", an absent field printing as empty text.
    std::string description() const;
    bool operator==(const SoftInfo&) const = default;
};

class MEETINGDEVICEBRIDGE_EXPORT MeetingSoftUtils {
public:
    MeetingSoftUtils() = delete;

    // The setting that replaces the application id patterns (a JSON array of texts).
    static constexpr const char* KEY_MEETING_SOFT_PKG_NAMES = "MEETING_SOFT_PKG_NAMES";
    // The patterns: the setting when it holds a list of texts, else the three built in.
    static std::vector<std::string> MEETING_SOFT_PKG_NAMES();
    static const std::vector<std::string>& defaultPkgNames();

    // One entry per running application and pattern its id contains (exact case), in the order of
    // the running applications and then of the patterns.
    static std::vector<SoftInfo> getLiveMeetingSofts();
    // "[{a : b}, {c : d}]", for the log.
    static std::string describe(const std::vector<SoftInfo>& softs);
};
