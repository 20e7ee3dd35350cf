/*
 * Parses JSON text strictly enough that just objects and arrays pass, and offers byte and
 * whitespace helpers for UTF-8 strings. Both parsing functions share one parser and differ in what
 * they accept and whether they print its error.
 */
#include "Model/util/StringExtensions.h"

#include <glib.h>

#include <iostream>

namespace StringExt {

namespace {
// Objects and arrays only, as the platform parser accepts by default.
std::optional<nlohmann::json> parseContainer(const std::string& text, std::string* error) {
    // The explicit length makes an embedded NUL byte count as invalid too.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        if (error) *error = "The data couldn't be read because it isn't valid UTF-8.";
        return std::nullopt;
    }
    try {
        auto j = nlohmann::json::parse(text);
        if (!j.is_object() && !j.is_array()) {
            if (error) *error = "JSON text did not start with array or object.";
            return std::nullopt;
        }
        return j;
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}
}  // namespace

// Prints why parsing failed, but a valid array such as "[1]" gives nullopt without a message.
std::optional<nlohmann::json> toDictionary(const std::string& text) {
    std::string error;
    auto j = parseContainer(text, &error);
    if (!j) {
        std::cout << error << std::endl;
        return std::nullopt;
    }
    if (!j->is_object()) return std::nullopt;
    return j;
}

std::optional<nlohmann::json> toJSONObject(const std::string& text) { return parseContainer(text, nullptr); }

std::vector<std::uint8_t> utf8Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string trimmed(const std::string& text) {
    // The loops below step by whole characters and need well-formed input, so invalid text is
    // returned untouched. Unicode spaces such as U+3000 are trimmed as well.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    // Text made up of spaces alone has begin equal to end by now and gives an empty string.
    while (end > begin) {
        const char* prev = g_utf8_prev_char(end);
        if (!g_unichar_isspace(g_utf8_get_char(prev))) break;
        end = prev;
    }
    return std::string(begin, end);
}

}  // namespace StringExt
