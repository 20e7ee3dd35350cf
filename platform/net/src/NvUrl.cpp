/*
 * Encodes, decodes, parses and masks URL text. The encoders share one loop and differ in the
 * characters they let through. Masking rests on isSecretKey, which judges names by substring;
 * redact applies it to key and value pairs anywhere in a text and recurses through hidesCredential
 * into percent-encoded values. redactHttpMessage works line by line and also masks headers by
 * name.
 */
#include "NvPlatformNet/NvUrl.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace {
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool subDelim(unsigned char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }
bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool escapeAt(std::string_view text, std::size_t i) {
    return text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0;
}

// Percent-encodes every byte that `keep` refuses; with keepEscapes, a "%XX" escape already in the
// text stays as it is (a "%" that starts none is encoded).
template <class Keep>
std::string encodeExcept(std::string_view text, bool keepEscapes, Keep keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // For a kept escape only the "%" is copied here; its hex digits follow in the next two
        // rounds, so keep must accept letters and digits. With keepEscapes, "50%" becomes "50%25"
        // and "a%20b" stays.
        if ((keepEscapes && escapeAt(text, i)) || (c != '%' && keep(c))) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// A key is a run of unreserved characters and "%XX" escapes; it starts at the beginning of the text
// or after any other character ("?a/token=…", "?a=1,token=…" and "(token=…" must not keep the value).
bool keyChar(unsigned char c) { return unreserved(c) || c == '%'; }
bool beforeKey(unsigned char c) { return !keyChar(c); }
bool endsKey(unsigned char c) { return !keyChar(c); }
// Commas, slashes and semicolons do not end a value, so a credential that contains them is masked
// in full.
bool endsValue(unsigned char c) { return c == '&' || c == '#' || blank(c); }
bool schemeChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

// Escapes already present are encoded again: "a/b%20" becomes "a%2Fb%2520".
std::string NvUrl::encodeComponent(std::string_view text) { return encodeExcept(text, false, unreserved); }

// Encodes "/" too, so a path must be split into segments before the call.
std::string NvUrl::encodePathSegment(std::string_view text) {
    return encodeExcept(text, true, [](unsigned char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@'; });
}

// A raw "&" would end the value, so it is encoded, while "/" and "?" may stand in a query.
std::string NvUrl::encodeQueryValue(std::string_view text) {
    return encodeExcept(text, true, [](unsigned char c) {
        return unreserved(c) || (subDelim(c) && c != '&') || c == ':' || c == '@' || c == '/' || c == '?';
    });
}

// Undoes one layer only: "%253D" becomes "%3D". Malformed escapes are copied unchanged, and "+"
// stays a plus.
std::string NvUrl::decodeComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (escapeAt(text, i)) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// A match anywhere in the name counts, in upper or lower case, so "X-Auth-Token" is secret and so
// is "monkey". Header names are judged by the same list, so a new entry also changes what
// NvHttpHeaders masks.
bool NvUrl::isSecretKey(std::string_view key) {
    const std::string k = lower(key);
    static constexpr std::array<std::string_view, 12> kParts = {
        "auth", "token", "key", "secret", "password", "passwd", "signa", "signature", "cookie", "credential",
        "session", "ticket"};
    return std::any_of(kParts.begin(), kParts.end(), [&](std::string_view p) { return k.find(p) != std::string::npos; });
}

namespace {

// True when a value, once percent-decoded, holds a credential of its own (an encoded URL or query).
bool hidesCredential(std::string_view value) {
    if (value.find('%') == std::string_view::npos) return false;
    const std::string decoded = NvUrl::decodeComponent(value);
    // Decoding that changes the text also shortens it, so the recursion through redact ends. In
    // "next=u%3Ftoken%3Dabc" the value decodes to "u?token=abc", which redact alters, so the whole
    // value gets masked.
    return decoded != value && NvUrl::redact(decoded) != decoded;
}

}  // namespace

// One pass over the text: the user info of every "scheme://user@host" and the value of every
// credential "key=value" are masked wherever they stand, also inside the values of other keys.
std::string NvUrl::redact(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 3, "://") == 0 && i > 0 && schemeChar(static_cast<unsigned char>(text[i - 1]))) {
            const std::size_t authority = i + 3;
            std::size_t end = authority;
            while (end < text.size() && !std::strchr("/?#", text[end]) && !blank(static_cast<unsigned char>(text[end]))) ++end;
            // The last "@" counts, since a password may hold one: the authority "u:p@w@h" becomes
            // "***@h".
            const std::size_t at = text.substr(authority, end - authority).rfind('@');
            out += "://";
            if (at != std::string_view::npos) {
                out += "***@";
                i = authority + at + 1;
            } else {
                i = authority;
            }
            continue;
        }
        // Trying a key only at the head of its run hands isSecretKey the whole name, not a tail of
        // it.
        if (i == 0 || beforeKey(static_cast<unsigned char>(text[i - 1]))) {
            std::size_t k = i;
            while (k < text.size() && !endsKey(static_cast<unsigned char>(text[k]))) ++k;
            if (k > i && k < text.size() && text[k] == '=') {
                std::size_t end = k + 1;
                while (end < text.size() && !endsValue(static_cast<unsigned char>(text[end]))) ++end;
                out.append(text.substr(i, k + 1 - i));
                // The key is decoded first, so that "tok%65n" is recognised as "token".
                if (isSecretKey(decodeComponent(text.substr(i, k - i))) || hidesCredential(text.substr(k + 1, end - k - 1))) {
                    out += "***";
                    i = end;
                } else {
                    i = k + 1;  // the value is read on: it may hold a URL of its own
                }
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

std::string NvUrl::redactHttpMessage(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    std::size_t pos = 0;
    bool first = true;
    // The bound includes the size itself, so a message ending in a newline gets one last empty
    // round and leaves through the break with its newlines unchanged.
    while (pos <= message.size()) {
        std::size_t end = message.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = message.size();
        std::string_view line = message.substr(pos, end - pos);
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.remove_suffix(1);
        const auto colon = line.find(':');
        // The first line is exempt because a colon in a request or status line does not end a
        // header name. Later lines lose the whole value: "Cookie: a=1" becomes "Cookie: ***".
        if (!first && colon != std::string_view::npos && isSecretKey(line.substr(0, colon))) {
            out.append(line.substr(0, colon));
            out += ": ***";
        } else {
            out += redact(line);
        }
        if (cr) out += '\r';
        if (last) break;
        out += '\n';
        first = false;
        pos = end + 1;
    }
    return out;
}

std::optional<NvUrl::Parts> NvUrl::parse(std::string_view url) {
    const std::string text(url);
    // The ENCODED flag leaves percent escapes in the path and query as they are, so callers decode
    // for themselves.
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return std::nullopt;
    Parts parts;
    // GLib owns these strings and returns null for an absent part, so they are copied before the
    // unref; an absent query and an empty one look alike afterwards.
    const auto str = [](const char* p) { return p ? std::string(p) : std::string(); };
    parts.scheme = str(g_uri_get_scheme(uri));
    parts.host = str(g_uri_get_host(uri));
    parts.port = g_uri_get_port(uri);
    parts.path = str(g_uri_get_path(uri));
    parts.query = str(g_uri_get_query(uri));
    g_uri_unref(uri);
    return parts;
}
