#include "NvCommonLib/JsonUtils.h"

std::optional<nlohmann::json> jsonObjectFromText(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<std::string> jsonTextFromObject(const nlohmann::json& object) {
    if (!object.is_object() && !object.is_array()) return std::nullopt;
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}
