#pragma once
// The logged-in user as the web page sent it ("sendUserInfo"): the JSON text of that map, kept as the
// secret item "userInfo" (see SecureStore). A text that an earlier version left in the preferences
// under "userInfo" moves into that item at the first read. Class-level operations; any thread.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Model/ModelExport.h"

// The user: `token` from the JSON key "QOLA-VESK-AUTH", `mobile`, `userId` (a number). Other keys are
// ignored; a key of the wrong type leaves its field empty.
struct UserInfoModel {
    std::optional<std::string> token;
    std::optional<std::string> mobile;
    std::optional<std::int64_t> userId;
};
MEETINGMODEL_EXPORT void to_json(nlohmann::json& j, const UserInfoModel& m);
MEETINGMODEL_EXPORT void from_json(const nlohmann::json& j, UserInfoModel& m);

class MEETINGMODEL_EXPORT TovUserInfoManager {
public:
    static constexpr const char* USER_INFO_KEY = "userInfo";

    // Stores the map's JSON text; false (and nothing changes) without a map or for a value that is not
    // a map. A map that has no JSON form clears the record instead.
    static bool saveUserInfo(const std::optional<nlohmann::json>& info);
    // Removes the record wherever it is kept; true.
    static bool clearUserInfo();
    // The stored text, or "{}" when nothing is stored.
    static std::string getUserInfoStr();
    // The same without waiting for the secret store: `done` runs once, at once when the text is known,
    // else on the main thread when the store has answered.
    static void getUserInfoStr(std::function<void(const std::string&)> done);
    // The stored text as a model; absent when it is not a JSON object.
    static std::optional<UserInfoModel> getUserInfo();
    // The user's token, or "".
    static std::string getUserToken();
};
