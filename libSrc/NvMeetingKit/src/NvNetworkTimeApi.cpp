/*
 * Gets the current time from the Date header of an HTTP reply and hands it to a callback. The
 * address is a process-wide setting behind a mutex; a request copies it and releases the lock
 * before sending, so a later change affects only later requests.
 */
#include "NvMeetingKit/NvNetworkTimeApi.h"

#include <mutex>

#include "KitSupport.h"
#include "NvCommonLib/DateUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformNet/NvHttpClient.h"

namespace {
std::mutex gMutex;
std::string& urlSetting() {
    static auto* url = new std::string(NvNetworkTimeApi::DEFAULT_NETWORK_TIME_URL);
    return *url;
}

}  // namespace

std::string NvNetworkTimeApi::networkTimeUrl() {
    std::lock_guard lk(gMutex);
    return urlSetting();
}

void NvNetworkTimeApi::setNetworkTimeUrl(const std::string& url) {
    std::lock_guard lk(gMutex);
    urlSetting() = url;
}

void NvNetworkTimeApi::requestNetworkTime(Callback resp) {
    NvHttpRequest request;
    request.url = networkTimeUrl();
    request.parseJson = true;  // the outcome of these checks does not matter: only the header is read
    request.defaultHeaders = false;  // no header fields beyond what HTTP needs
    NvHttpClient::shared().send(std::move(request), [resp = std::move(resp)](const NvHttpResult& r) {
        std::optional<std::string> header;
        // The result's success flag is not consulted: an error reply that carries a Date header
        // still gives a time.
        if (r.response) header = r.response->headers.get("Date");
        if (!header) {
            if (resp) resp(false, std::nullopt);
            return;
        }
        const auto seconds = DateUtils::parseDateGMT2UTC(*header, 0);
        if (!seconds) {
            NvLog::w("===NetworkTime=== unreadable Date header: " + *header);
            if (resp) resp(false, std::nullopt);
            return;
        }
        // The parsed value counts seconds from the clock's epoch, possibly with a fraction, so 60
        // becomes one minute after it.
        const TimePoint date{std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(*seconds))};
        NvLog::i("===NetworkTime=== " + *header + " => " + kitsupport::dateText(date));
        if (resp) resp(true, date);
    });
}
