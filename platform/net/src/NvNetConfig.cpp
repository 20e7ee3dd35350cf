/*
 * Looks up an extra CA file, first in the environment and then in the preferences; an empty value
 * counts as unset, and setExtraCaFile touches only the preference side.
 */
#include "NvPlatformNet/NvNetConfig.h"

#include <cstdlib>

#include "NvCommonLib/LmPrefManager.h"

std::optional<std::string> NvNetConfig::extraCaFile() {
    if (const char* env = std::getenv(CA_FILE_ENV); env && *env) return std::string(env);
    auto v = LmPrefManager::objectForKey(CA_FILE_PREF);
    if (v && v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
    return std::nullopt;
}

void NvNetConfig::setExtraCaFile(const std::string& path) {
    LmPrefManager::registerDefault(nlohmann::json{{CA_FILE_PREF, path}});
}
