#pragma once
// Small pieces the file bridge's handlers share.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace filebridge {

// The member as text; absent when missing or not text.
std::optional<std::string> textOf(const nlohmann::json& object, const char* key);
// The page's data for the log: every text that holds an address loses its query and fragment.
std::string loggable(const nlohmann::json& data);
// Logs a page request the way every handler does.
void logRequest(const std::string& handler, const nlohmann::json& data);
// A fresh empty file in the folder named after `base` (".<base>.XXXXXX"), for a download to fill
// before it takes the final name; empty on failure.
std::string reserveTemporary(const std::string& finalPath);

}  // namespace filebridge
