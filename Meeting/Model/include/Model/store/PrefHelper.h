#pragma once
// The application's typed preferences (user preferences, except the meeting count, which lives in
// the configuration store). The four marked keys are read once per process and then answered from a
// cache; a setter updates the cache and the store together, so a getter never answers a value older
// than the last set. Class-level operations; any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Model/ModelExport.h"

class MEETINGMODEL_EXPORT PrefHelper {
public:
    static constexpr const char* TRANS_ON_KEY = "transOn";                      // cached, default true
    static constexpr const char* FULL_SCREEN_ON_KEY = "fullScreenOn";           // cached, default false
    static constexpr const char* SETTING_BOOT_ON_KEY = "settingBootOn";         // cached, default false
    static constexpr const char* DEVICE_ID_KEY = "OSXDeviceId";
    static constexpr const char* SHOW_LINES_KEY = "showLines";                  // default 1
    static constexpr const char* FONT_SIZE_KEY = "fontSize";                    // default 20

    static void setTransOn(bool on);
    static bool isTransOn();
    static void setFullScreenOn(bool on);
    static bool isFullScreenOn();
    static void saveSettingBoot(bool on);
    static bool isSettingBoot();
    // Cached; in the configuration store under "meetingStartCount"; 0 when absent.
    static void setMeetingStartCount(std::uint8_t count);
    static std::uint8_t getMeetingStartCount();

    static void saveDeviceId(const std::string& deviceId);
    static std::optional<std::string> getDeviceId();
    static void setShowLines(std::uint8_t lines);
    static std::uint8_t getShowLines();
    static void setFontSize(std::uint8_t size);
    static std::uint8_t getFontSize();

    // The same entries as TovMeetingInfoManager's.
    static void saveMeetingInfo(const nlohmann::json& info);
    static void removeMeetingInfo();
    static std::optional<nlohmann::json> getMeetingInfo();
    static void saveMeetingDuration(std::int64_t duration);
    static void removeMeetingDuration();
    static std::int64_t getMeetingDuration();

    // Free-form texts: with data the key is set, without it removed; false (nothing changes) without a key.
    static bool putString(const std::optional<std::string>& key, const std::optional<std::string>& data);
    static std::optional<std::string> getString(const std::string& key);
};
