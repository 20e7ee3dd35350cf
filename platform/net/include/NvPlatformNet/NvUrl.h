#pragma once
// URL helpers shared by the network clients and their callers.
#include <string>
#include <string_view>
#include "NvPlatformNet/NvPlatformNetExport.h"

class NVPLATFORMNET_EXPORT NvUrl {
public:
    // Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~, so the
    // result is safe as one path segment or one query value.
    static std::string encodeComponent(std::string_view text);
    // Decodes %XX escapes (and nothing else); malformed escapes are kept as they are.
    static std::string decodeComponent(std::string_view text);
    // The URL with the values of credential query keys (token, auth, key, signature, ...) and any
    // user-info part replaced by "***": the only form of a URL that may reach a log.
    static std::string redact(std::string_view url);
    // An HTTP request or response head (request or status line, then "Name: value" lines joined by
    // CRLF) with the request target redacted and the values of credential header fields masked.
    static std::string redactHttpMessage(std::string_view message);
    // True for query keys and header names that carry credentials.
    static bool isSecretKey(std::string_view key);
};
