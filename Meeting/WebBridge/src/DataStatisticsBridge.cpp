/*
 * Sends usage events to the page as "dataStatistics" envelopes. The two switch senders choose the
 * words for their case and go through the general sender, which builds the text and pushes it over
 * the bridge kept class-wide at registration.
 */
#include "WebBridge/DataStatisticsBridge.h"

#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/NvLog.h"

namespace {

ClassSlot<std::shared_ptr<NvJSBridge>>& classBridge() {
    static auto* slot = std::make_unique<ClassSlot<std::shared_ptr<NvJSBridge>>>().release();  // lives for the process: senders may come late
    return *slot;
}

// Gives the text with its JSON quotes and escapes. Bytes that are not valid UTF-8 are replaced,
// since dumping them strictly would throw.
std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void DataStatisticsBridge::registerBridge(const std::shared_ptr<NvJSBridge>& bridge) {
    IBridge::registerBridge(bridge);
    classBridge().set(bridge);
}

void DataStatisticsBridge::sendDataStatistics(const std::string& page, const std::string& category, const std::string& event,
                                              const nlohmann::json& message) {
    // Goes into the envelope as it is, without quotes, so the page reads a JSON value and not a
    // string. The "{}" keeps the envelope parseable when the message gives no text.
    const std::string messageText = jsonTextFromObject(message).value_or("{}");
    // The three words go in as JSON strings, so any text keeps the event parseable.
    const std::string text = "{\"event\":\"dataStatistics\", \"data\": {\"page\": " + quoted(page) +
                             ", \"category\": " + quoted(category) + ", \"event\": " + quoted(event) +
                             ", \"message\": " + messageText + "}}";
    IBridge::pushEnvelope(classBridge().get(), text);
}

void DataStatisticsBridge::sendScreenSwitch(bool full, const std::string& recordId) {
    sendDataStatistics("subCaptions", "Screen", full ? "fullScreen" : "singleScreen", nlohmann::json{{"recordId", recordId}});
}

void DataStatisticsBridge::sendTranslateSwitch(bool on, const std::string& recordId) {
    sendDataStatistics("subCaptions", "translation", on ? "startTranslate" : "stopTranslate", nlohmann::json{{"recordId", recordId}});
}
