#pragma once
// The library's JSON reader and writer.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "NvCommonLib/NvCommonLibExport.h"

// The value the text holds (object, array or plain value), read strictly; absent when it is not JSON.
NVCOMMONLIB_EXPORT std::optional<nlohmann::json> jsonObjectFromText(std::string_view text);
// Compact JSON text of an object or array; absent for other values or when a member cannot be
// written (text that is not UTF-8, a number that is NaN or infinite).
NVCOMMONLIB_EXPORT std::optional<std::string> jsonTextFromObject(const nlohmann::json& object);
