/*
 * Reads typed fields from JSON objects without throwing on a wrong type, and builds the one-line
 * page form piece by piece. A reader leaves its field untouched when the value does not fit, so
 * callers set defaults first.
 */
#include "ResultJson.h"

#include <limits>

#include "NvCommonLib/JsonUtils.h"

namespace nvresult {

namespace {
std::string jsonString(std::string_view text) {
    // Text that is not UTF-8 is written with replacement characters rather than failing.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::optional<nlohmann::json> parseObject(std::string_view text) {
    auto value = jsonObjectFromText(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

void readText(const nlohmann::json& object, const char* key, std::optional<std::string>& field) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) field = it->get<std::string>();
}

void readInt(const nlohmann::json& object, const char* key, std::int64_t& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    // Unsigned has to be tested first, because is_number_integer() is also true for unsigned
    // values. 9223372036854775808, one above the signed maximum, is skipped rather than wrapped to
    // a negative number; fractions such as 1.5 match neither branch.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) field = static_cast<std::int64_t>(v);
    } else if (it->is_number_integer()) {
        field = it->get<std::int64_t>();
    }
}

void readBool(const nlohmann::json& object, const char* key, bool& field) {
    auto it = object.find(key);
    if (it != object.end() && it->is_boolean()) field = it->get<bool>();
}

void PageLine::key(std::string_view key) {
    // The text starts as "{", so a length of 1 means no key yet and no comma. After a:1 it is
    // {"a":1 and the next key adds the comma first.
    if (mText.size() > 1) mText += ", ";
    mText += jsonString(key);
    mText += ':';
}

PageLine& PageLine::add(std::string_view name, std::int64_t value) {
    key(name);
    mText += std::to_string(value);
    return *this;
}

PageLine& PageLine::add(std::string_view name, const std::string& value) {
    key(name);
    mText += jsonString(value);
    return *this;
}

}  // namespace nvresult
