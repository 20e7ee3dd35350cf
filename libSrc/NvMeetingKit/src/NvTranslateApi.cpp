/*
 * Sends a text to a translation service as a JSON POST and gives the listener the first
 * translation in the reply. The address and keys are process-wide settings that configure()
 * replaces together under a mutex, so configure() has to come before the first request. Each
 * request builds its address from one locked view of them, and so never mixes old and new values.
 */
#include "NvMeetingKit/NvTranslateApi.h"

#include <mutex>

#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvUrl.h"

namespace {
struct Settings {
    std::string transUrl;
    std::string productId;
    std::string appKey;
};
std::mutex gMutex;
Settings& settings() {
    static auto* s = new Settings();
    return *s;
}

// TRANS_URL + "/runtime/v1/translation/translate?productId=" + PRODUCTID + "&apikey=" + APPKEY
std::string requestUrl() {
    // The base address is joined as it stands, while the two query values are encoded so that
    // characters such as & cannot split the query.
    std::lock_guard lk(gMutex);
    const Settings& s = settings();
    return s.transUrl + "/runtime/v1/translation/translate?productId=" + NvUrl::encodeQueryValue(s.productId) +
           "&apikey=" + NvUrl::encodeQueryValue(s.appKey);
}

// Expects {"data":{"transResults":[{"dst":"..."}]}} and checks the type at each level, since a
// reply of another shape must give an empty string rather than a JSON exception. Entries after the
// first are ignored.
std::string translationOf(const std::string& body) {
    const auto reply = jsonObjectFromText(body);
    if (!reply || !reply->is_object()) return {};
    const auto data = reply->find("data");
    if (data == reply->end() || !data->is_object()) return {};
    const auto results = data->find("transResults");
    if (results == data->end() || !results->is_array() || results->empty()) return {};
    const auto& first = (*results)[0];
    if (!first.is_object()) return {};
    const auto dst = first.find("dst");
    if (dst == first.end() || !dst->is_string()) return {};
    return dst->get<std::string>();
}
}  // namespace

void NvTranslateApi::configure(const std::string& transUrl, const std::string& productId, const std::string& appKey) {
    std::lock_guard lk(gMutex);
    settings() = {transUrl, productId, appKey};
}

std::string NvTranslateApi::describeTarget() { return NvUrl::redact(requestUrl()); }

void NvTranslateApi::transZh2En(const std::string& text, const std::pair<std::string, std::string>& translate,
                                Listener listener) {
    NvHttpRequest request;
    request.method = "POST";
    request.url = requestUrl();
    request.headers.add("Content-Type", "application/json;charset=UTF-8");
    request.headers.add("Accept", "application/json, text/plain, */*");
    // The replace handler writes invalid UTF-8 as replacement characters; the default handler
    // would throw here.
    request.body = nlohmann::json{{"from", translate.first}, {"to", translate.second}, {"q", text}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.parseJson = true;
    request.defaultHeaders = false;
    NvHttpClient::shared().send(std::move(request), [listener = std::move(listener)](const NvHttpResult& r) {
        if (!r.success) {
            // The description carries no part of the request address.
            NvLog::e("NvTranslateApi failed: " + r.error);
            if (listener) listener(false, r.error);
            return;
        }
        const std::string translation = translationOf(r.response ? r.response->body : std::string());
        // A request that succeeded but gave no usable translation is reported as a failure with
        // empty text.
        if (listener) listener(!translation.empty(), translation);
    });
}
