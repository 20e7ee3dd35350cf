#pragma once
// Small operations on texts shared by the application.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Model/ModelExport.h"

namespace StringExt {

// The text's JSON object; absent for an array or any other top level. When the text is not JSON the
// parser's error goes to standard output as one line.
MEETINGMODEL_EXPORT std::optional<nlohmann::json> toDictionary(const std::string& text);
// The text's JSON object or array; absent for anything else, silently.
MEETINGMODEL_EXPORT std::optional<nlohmann::json> toJSONObject(const std::string& text);
// The text's UTF-8 code units.
MEETINGMODEL_EXPORT std::vector<std::uint8_t> utf8Bytes(const std::string& text);
// The text without white space and line breaks (Unicode's) at both ends.
MEETINGMODEL_EXPORT std::string trimmed(const std::string& text);

}  // namespace StringExt
