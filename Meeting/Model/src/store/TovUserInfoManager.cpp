/*
 * Stores the user record as JSON text in SecureStore and turns it back into a UserInfoModel. Reads
 * go through getUserInfoStr, which looks in the preferences first and moves a record found there
 * into SecureStore. For that reason a successful save also clears the preferences entry, which
 * would otherwise win over the new record on the next read.
 */
#include "Model/store/TovUserInfoManager.h"

#include <cmath>

#include "Model/store/SecureStore.h"
#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/NvLog.h"

void to_json(nlohmann::json& j, const UserInfoModel& m) {
    j = nlohmann::json::object();
    // Unset fields are left out instead of being written as null, so from_json finds them unset
    // again.
    if (m.token) j["QOLA-VESK-AUTH"] = *m.token;
    if (m.mobile) j["mobile"] = *m.mobile;
    if (m.userId) j["userId"] = *m.userId;
}

void from_json(const nlohmann::json& j, UserInfoModel& m) {
    m = UserInfoModel{};
    if (!j.is_object()) return;
    if (auto it = j.find("QOLA-VESK-AUTH"); it != j.end() && it->is_string()) m.token = it->get<std::string>();
    if (auto it = j.find("mobile"); it != j.end() && it->is_string()) m.mobile = it->get<std::string>();
    if (auto it = j.find("userId"); it != j.end()) {
        if (it->is_number_integer()) {
            m.userId = it->get<std::int64_t>();
        } else if (it->is_number_float()) {
            const double d = it->get<double>();
            // A float is taken as an id when it is a whole number: 42.0 gives 42, while 42.5
            // leaves userId unset. The bound of 9.0e18 keeps the cast inside the range of int64,
            // which ends near 9.22e18.
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) m.userId = static_cast<std::int64_t>(d);
        }
    }
}

// The result tells whether info was a JSON object, not whether it reached the store; a failed save
// is logged.
bool TovUserInfoManager::saveUserInfo(const std::optional<nlohmann::json>& info) {
    if (!info || !info->is_object()) return false;
    auto text = jsonTextFromObject(*info);
    if (!text) {
        clearUserInfo();
        return true;
    }
    if (!SecureStore::save(USER_INFO_KEY, *text)) {
        NvLog::e("TovUserInfoManager: the user record could not be stored");
        return true;
    }
    // A record an earlier version left in the preferences is older than this one.
    LmPrefManager::removeKey(USER_INFO_KEY);
    return true;
}

bool TovUserInfoManager::clearUserInfo() {
    SecureStore::remove(USER_INFO_KEY);
    LmPrefManager::removeKey(USER_INFO_KEY);
    return true;
}

namespace {

// A record an earlier version kept in the preferences moves into the secret store once.
std::optional<std::string> moveOutOfThePreferences() {
    auto old = LmPrefManager::objectForKey(TovUserInfoManager::USER_INFO_KEY);
    if (!old || !old->is_string()) return std::nullopt;
    std::string text = old->get<std::string>();
    // The old entry goes after the save has succeeded, so a failed save loses nothing and the next
    // read tries again.
    if (SecureStore::save(TovUserInfoManager::USER_INFO_KEY, text)) {
        LmPrefManager::removeKey(TovUserInfoManager::USER_INFO_KEY);
        NvLog::i("TovUserInfoManager: user record moved out of the preferences");
    }
    return text;
}

}  // namespace

std::string TovUserInfoManager::getUserInfoStr() {
    if (auto moved = moveOutOfThePreferences()) return *moved;
    return SecureStore::load(USER_INFO_KEY).value_or("{}");
}

void TovUserInfoManager::getUserInfoStr(std::function<void(const std::string&)> done) {
    if (auto moved = moveOutOfThePreferences()) {
        done(*moved);
        return;
    }
    SecureStore::load(USER_INFO_KEY, [done = std::move(done)](std::optional<std::string> text) { done(text.value_or("{}")); });
}

std::optional<UserInfoModel> TovUserInfoManager::getUserInfo() {
    auto j = jsonObjectFromText(getUserInfoStr());
    // With nothing stored the text is "{}", which gives a model without fields, not nullopt.
    if (!j || !j->is_object()) return std::nullopt;
    return j->get<UserInfoModel>();
}

std::string TovUserInfoManager::getUserToken() {
    auto m = getUserInfo();
    return m && m->token ? *m->token : std::string();
}
