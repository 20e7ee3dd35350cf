#pragma once
// Reading the result records from JSON by their key tables, and the one-line page form they share.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nvresult {

// The JSON object the text holds; nothing for any other value or for text that is not JSON.
std::optional<nlohmann::json> parseObject(std::string_view text);

// Each sets the field only when the key is present with a value of the field's JSON type.
void readText(const nlohmann::json& object, const char* key, std::optional<std::string>& field);
void readInt(const nlohmann::json& object, const char* key, std::int64_t& field);
void readBool(const nlohmann::json& object, const char* key, bool& field);

// {"a":1, "b":"x"}: no blank after a colon, one blank after each comma, texts escaped as JSON strings.
class PageLine {
public:
    PageLine& add(std::string_view key, std::int64_t value);
    PageLine& add(std::string_view key, const std::string& value);
    std::string str() const { return mText + "}"; }

private:
    void key(std::string_view key);
    std::string mText = "{";
};

}  // namespace nvresult
