#pragma once
// URL helpers shared by the network clients and their callers.
#include <optional>
#include <string>
#include <string_view>
#include "NvPlatformNet/NvPlatformNetExport.h"

#include "NvPlatformNet/NvPlatformNetExport.h"

class NVPLATFORMNET_EXPORT NvUrl {
public:
    // The pieces of an absolute URL, as written (escapes kept).
    struct Parts {
        std::string scheme;  // lower case
        std::string host;    // empty when the URL has none
        int port = -1;       // -1 when not given
        std::string path;
        std::string query;   // without the "?"; empty when absent
    };
    // Parses an absolute URL (GLib's URI parser); absent when the text is not one.
    NVPLATFORMNET_EXPORT static std::optional<Parts> parse(std::string_view url);

    // Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~, so the
    // result is safe as one path segment or one query value.
    static std::string encodeComponent(std::string_view text);
    // A value as one path segment: kept as it is wherever a path segment can hold it (unreserved
    // characters, ! $ & ' ( ) * + , ; = : @ and "%XX" escapes); only what would end the segment or
    // make the URL invalid ("/", "?", "#", a "%" that starts no escape, blanks, controls, non-ASCII
    // bytes and the like) is percent-encoded.
    NVPLATFORMNET_EXPORT static std::string encodePathSegment(std::string_view text);
    // The same for one query value: "/" and "?" stay as they are, "&" is encoded as well.
    NVPLATFORMNET_EXPORT static std::string encodeQueryValue(std::string_view text);
    // Decodes %XX escapes (and nothing else); malformed escapes are kept as they are.
    static std::string decodeComponent(std::string_view text);
    // The text (a URL, a request target, a log line) with the value of every credential key=value
    // pair (token, auth, key, signature, ...; the key starts after any character that cannot be part of
    // a key: "?", "&", "/", ",", "(", a quote, a blank, ...) and the user info
    // of every "scheme://user@host" replaced by "***", wherever they stand (also inside the value of
    // another key, percent-encoded or not): the only form of a URL that may reach a log.
    static std::string redact(std::string_view url);
    // An HTTP request or response head (request or status line, then "Name: value" lines) with the
    // values of credential header fields masked and every other line redacted as above.
    static std::string redactHttpMessage(std::string_view message);
    // True for query keys and header names that carry credentials.
    static bool isSecretKey(std::string_view key);
};
