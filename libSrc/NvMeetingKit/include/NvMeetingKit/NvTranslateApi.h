#pragma once
// Translates one text through the cloud text-translation service.
#include <functional>
#include <string>
#include <utility>
#include "NvMeetingKit/NvMeetingKitExport.h"

class NVMEETINGKIT_EXPORT NvTranslateApi {
public:
    // (success, translation), or (false, the failure's description or an empty text).
    using Listener = std::function<void(bool success, const std::string& result)>;

    // The service's settings (for the process): base address (scheme and host, no trailing slash),
    // product id and API key. The key travels only in the request address and never reaches a log.
    static void configure(const std::string& transUrl, const std::string& productId, const std::string& appKey);
    // The request address with the key masked, as logs may show it.
    static std::string describeTarget();

    // Sends one request ({"from", "to", "q"}); the listener is called once, on the main thread.
    static void transZh2En(const std::string& text, const std::pair<std::string, std::string>& translate,
                           Listener listener);
};
