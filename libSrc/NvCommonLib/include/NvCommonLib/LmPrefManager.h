#pragma once
// The user's persistent preferences: a JSON file under $XDG_CONFIG_HOME/Qola/, replaced atomically on
// every change, with registered defaults as a second layer for the running process.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include "NvCommonLib/NvCommonLibExport.h"

class NVCOMMONLIB_EXPORT LmPrefManager {
public:
    // Stores the value (on disk when the call returns). An absent value removes the key.
    static void setObject(const std::optional<nlohmann::json>& value, const std::string& key);
    // The stored value, else the registered default, else absent.
    static std::optional<nlohmann::json> objectForKey(const std::string& key);
    static void removeKey(const std::string& key);
    static void registerDefault(const nlohmann::json& defaults);
    // The file behind the store.
    static std::string storePath();
};
