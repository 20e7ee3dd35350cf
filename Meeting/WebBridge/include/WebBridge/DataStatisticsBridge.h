#pragma once
// Usage statistics for the web UI page: the user's switches in the subtitle panel, each one page
// event "dataStatistics". The senders are class-wide and may be called from any thread; before the
// hub has registered the bridge a report is only logged.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "WebBridge/IBridge.h"
#include "WebBridge/WebBridgeExport.h"

class MEETINGWEBBRIDGE_EXPORT DataStatisticsBridge : public IBridge {
public:
    // Keeps the JavaScript bridge class-wide as well; no page handler.
    void registerBridge(const std::shared_ptr<NvJSBridge>& bridge) override;

    // {"event":"dataStatistics", "data": {"page": …, "category": …, "event": …, "message": <message>}};
    // a message with no JSON form goes out as {}.
    static void sendDataStatistics(const std::string& page, const std::string& category, const std::string& event,
                                   const nlohmann::json& message);
    // "subCaptions" / "Screen" / "fullScreen" or "singleScreen", message {"recordId": …}.
    static void sendScreenSwitch(bool full, const std::string& recordId);
    // "subCaptions" / "translation" / "startTranslate" or "stopTranslate", message {"recordId": …}.
    static void sendTranslateSwitch(bool on, const std::string& recordId);
};
