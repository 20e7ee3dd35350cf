#include "NvPlatformNet/NvUrl.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace {
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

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
}  // namespace

std::string NvUrl::encodeComponent(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string NvUrl::decodeComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool NvUrl::isSecretKey(std::string_view key) {
    const std::string k = lower(key);
    static constexpr std::array<std::string_view, 12> kParts = {
        "auth", "token", "key", "secret", "password", "passwd", "signa", "signature", "cookie", "credential",
        "session", "ticket"};
    return std::any_of(kParts.begin(), kParts.end(), [&](std::string_view p) { return k.find(p) != std::string::npos; });
}

std::string NvUrl::redact(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    // User info between "//" and "@" of the authority.
    std::size_t start = 0;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        const std::size_t authStart = scheme + 3;
        const std::size_t authEnd = std::min(url.find_first_of("/?#", authStart), url.size());
        const std::size_t at = url.substr(authStart, authEnd - authStart).rfind('@');
        out.append(url.substr(0, authStart));
        if (at != std::string_view::npos) {
            out += "***@";
            start = authStart + at + 1;
        } else {
            start = authStart;
        }
    }
    const std::size_t q = url.find('?', start);
    if (q == std::string_view::npos) {
        out.append(url.substr(start));
        return out;
    }
    out.append(url.substr(start, q + 1 - start));
    const std::size_t hash = url.find('#', q);
    const std::string_view query = url.substr(q + 1, (hash == std::string_view::npos ? url.size() : hash) - q - 1);
    std::size_t pos = 0;
    bool first = true;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view pair = query.substr(pos, amp - pos);
        if (!first) out += '&';
        first = false;
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && isSecretKey(decodeComponent(pair.substr(0, eq)))) {
            out.append(pair.substr(0, eq + 1));
            out += "***";
        } else {
            out.append(pair);
        }
        pos = amp + 1;
    }
    if (hash != std::string_view::npos) out.append(url.substr(hash));
    return out;
}

std::string NvUrl::redactHttpMessage(std::string_view message) {
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= message.size()) {
        std::size_t end = message.find("\r\n", pos);
        if (end == std::string_view::npos) end = message.size();
        std::string line(message.substr(pos, end - pos));
        if (first) {
            const auto a = line.find(' ');
            const auto b = line.rfind(' ');
            if (a != std::string::npos && b > a && line.compare(0, 5, "HTTP/") != 0) {
                line = line.substr(0, a + 1) + redact(line.substr(a + 1, b - a - 1)) + line.substr(b);
            }
        } else if (const auto colon = line.find(':'); colon != std::string::npos && isSecretKey(line.substr(0, colon))) {
            line = line.substr(0, colon) + ": ***";
        }
        if (!first) out += "\r\n";
        out += line;
        first = false;
        pos = end + 2;
    }
    return out;
}

std::optional<NvUrl::Parts> NvUrl::parse(std::string_view url) {
    const std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return std::nullopt;
    Parts parts;
    const auto str = [](const char* p) { return p ? std::string(p) : std::string(); };
    parts.scheme = str(g_uri_get_scheme(uri));
    parts.host = str(g_uri_get_host(uri));
    parts.port = g_uri_get_port(uri);
    parts.path = str(g_uri_get_path(uri));
    parts.query = str(g_uri_get_query(uri));
    g_uri_unref(uri);
    return parts;
}
