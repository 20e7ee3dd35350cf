/*
 * Reads a result code out of a reply body and, separately, the parameters out of a URL. checkCode
 * narrows text to a JSON object, to its "code" string, to a number and to a known enumerator;
 * where the body has no such string it returns the untouched default result.
 */
#include "Model/cloud/NetworkResponseCheckUtils.h"

#include <glib.h>

#include <charconv>

#include "NvCommonLib/JsonUtils.h"

std::optional<TovNetErrorCode> tovNetErrorCodeFromRaw(std::int64_t raw) {
    switch (static_cast<TovNetErrorCode>(raw)) {
        case TovNetErrorCode::Error:
        case TovNetErrorCode::Success:
        case TovNetErrorCode::NoExist:
        case TovNetErrorCode::NoExistOrFinish:
        case TovNetErrorCode::UserInvalid:
        case TovNetErrorCode::ShortTokenInvalid:
        case TovNetErrorCode::TokenInvalid:
        case TovNetErrorCode::AuthTimeout:
            return static_cast<TovNetErrorCode>(raw);
    }
    // A number without a case ends here, and checkCode turns it into Error.
    return std::nullopt;
}

namespace {

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> parseDecimal(const std::string& text) {
    std::size_t start = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        start = 1;
    }
    if (start == text.size()) return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    // Read without its sign, so that the magnitude of INT64_MIN, one more than INT64_MAX, still
    // fits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // Unsigned wrap-around gives the negative value: for "-5", 0 - 5 is 2^64 - 5, which
        // converts to -5.
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

TovNetworkResult app::NetworkResponseCheckUtils::checkCode(const std::optional<std::string>& data) {
    TovNetworkResult result;
    if (!data) return result;
    if (!g_utf8_validate(data->data(), static_cast<gssize>(data->size()), nullptr)) return result;
    auto object = jsonObjectFromText(*data);
    if (!object || !object->is_object()) return result;
    auto it = object->find("code");
    // The code must be a string: {"code":"7"} is read, {"code":7} leaves the defaults.
    if (it == object->end() || !it->is_string()) return result;
    if (auto n = parseDecimal(it->get<std::string>())) {
        result.code = tovNetErrorCodeFromRaw(*n).value_or(TovNetErrorCode::Error);
    }
    result.success = result.code == TovNetErrorCode::Success;
    return result;
}

std::optional<std::map<std::string, std::string>> urlParameters(const std::string& url) {
    gchar* query = nullptr;
    // Escapes are kept until the pieces are cut, so "a%26b=1" stays one parameter named "a&b".
    if (!g_uri_split(url.c_str(), G_URI_FLAGS_ENCODED, nullptr, nullptr, nullptr, nullptr, nullptr, &query, nullptr,
                     nullptr)) {
        return std::nullopt;
    }
    // No "?" gives nothing, while a "?" with nothing behind it gives an empty map.
    if (!query) return std::nullopt;
    const std::string q = query;
    g_free(query);
    auto decode = [](const std::string& s) -> std::optional<std::string> {
        // Null for a malformed escape; that item is then skipped. A "+" stays a plus.
        gchar* d = g_uri_unescape_string(s.c_str(), nullptr);
        if (!d) return std::nullopt;
        std::string out = d;
        g_free(d);
        return out;
    };
    std::map<std::string, std::string> params;
    std::size_t pos = 0;
    while (pos <= q.size()) {
        const std::size_t amp = q.find('&', pos);
        const std::string item = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        const std::size_t eq = item.find('=');
        auto name = decode(item.substr(0, eq));
        if (name) {
            // The last mention wins: "a=1&a=2" gives 2, "a=1&a" drops a, and "a=" stores an empty
            // text.
            if (eq == std::string::npos) {
                params.erase(*name);
            } else if (auto value = decode(item.substr(eq + 1))) {
                params[*name] = *value;
            }
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return params;
}
