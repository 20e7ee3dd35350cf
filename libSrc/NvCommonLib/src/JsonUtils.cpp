/*
 * Converts between text and JSON values, reporting failure in both directions as an empty optional
 * instead of an exception.
 */
#include "NvCommonLib/JsonUtils.h"

#include <cmath>

std::optional<nlohmann::json> jsonObjectFromText(std::string_view text) {
    // With exceptions switched off, malformed or empty text comes back as a discarded value. Any
    // valid JSON passes, so "42" gives a number.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

namespace {
// Whether every number has a JSON form (NaN and the infinities have none).
bool numbersWritable(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& member : value) {
            if (!numbersWritable(member)) return false;
        }
    }
    return true;
}
}  // namespace

std::optional<std::string> jsonTextFromObject(const nlohmann::json& object) {
    if (!object.is_object() && !object.is_array()) return std::nullopt;
    // dump() would quietly write NaN as null, so such values are refused first.
    if (!numbersWritable(object)) return std::nullopt;
    // dump() throws on a string that is not valid UTF-8.
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}
