/*
 * Sends JSON requests to the app's host and passes on network changes reported by GIO. post adds
 * the path and user id and hands over to request, which builds the message on the caller's thread,
 * then moves to the main queue, asks the network monitor about the host and sends unless the
 * answer is no. The reply ends in one of the two callbacks, chosen by its body. mMutex guards the
 * timeout, the monitor, its generation and the last status; the base URL and session headers are
 * filled once.
 */
#include "Model/cloud/HttpRequest.h"

#include <gio/gio.h>

#include <memory>
#include <vector>

#include "Model/util/AppUtils.h"
#include "Model/cloud/EnvConfig.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvPlatformNet/NvHttpClient.h"

const char* tovAPIPath(TovAPI api) {
    switch (api) {
        case TovAPI::checkIPAddress:
            return "/asr/healthz";
        case TovAPI::finishMeeting:
            return "/business/v3/online/finish";
    }
    // Reached by a value with no case above; post would then address the base URL alone.
    return "";
}

namespace {

// Holds its own reference on the GLib monitor and gives the signal a raw pointer to itself, so the
// destructor must disconnect before it lets the monitor go.
class GioNetworkMonitor : public TovNetworkMonitor {
public:
    explicit GioNetworkMonitor(GNetworkMonitor* m) : mMonitor(G_NETWORK_MONITOR(g_object_ref(m))) {
        mHandler = g_signal_connect(mMonitor, "network-changed", G_CALLBACK(&GioNetworkMonitor::onChanged), this);
    }
    ~GioNetworkMonitor() override {
        g_signal_handler_disconnect(mMonitor, mHandler);
        g_object_unref(mMonitor);
    }

    TovNetworkStatus status() override {
        if (!g_network_monitor_get_network_available(mMonitor)) return TovNetworkStatus::NotReachable;
        // Metering decides the kind of link: a metered Wi-Fi network is reported as ViaWWAN, an
        // unmetered mobile one as ViaWiFi.
        return g_network_monitor_get_network_metered(mMonitor) ? TovNetworkStatus::ViaWWAN : TovNetworkStatus::ViaWiFi;
    }

    void canReach(const std::string& url, std::function<void(bool)> answer) override {
        GSocketConnectable* target = g_network_address_parse_uri(url.c_str(), 443, nullptr);
        if (!target) {
            answer(true);  // the request reports the bad address itself
            return;
        }
        auto* pending = std::make_unique<std::function<void(bool)>>(std::move(answer)).release();  // back in onReach
        g_network_monitor_can_reach_async(mMonitor, target, nullptr, &GioNetworkMonitor::onReach, pending);
        g_object_unref(target);
    }

    void watch(std::function<void(TovNetworkStatus)> onChange) override { mWatchers.push_back(std::move(onChange)); }

private:

    static void onReach(GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> answer(static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        const bool ok = g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(source), res, &error);
        bool reachable = true;
        if (!ok && error) {
            // These two errors alone count as unreachable. After another one, such as a failed
            // name lookup, the request still goes out and brings back its own error.
            reachable = !(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE) ||
                          g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE));
        }
        if (error) g_error_free(error);
        (*answer)(reachable);
    }

    static void onChanged(GNetworkMonitor*, gboolean, gpointer data) {
        auto* self = static_cast<GioNetworkMonitor*>(data);
        const TovNetworkStatus s = self->status();
        const auto watchers = self->mWatchers;  // a watcher may add another
        for (const auto& w : watchers) w(s);
    }

    GNetworkMonitor* mMonitor;
    gulong mHandler = 0;
    std::vector<std::function<void(TovNetworkStatus)>> mWatchers;
};

}  // namespace

std::shared_ptr<TovNetworkMonitor> TovNetworkMonitor::system() {
    GNetworkMonitor* m = g_network_monitor_get_default();
    // Without a monitor, request sends with no check and startNetworkListener registers nothing.
    if (!m) return nullptr;
    return std::make_shared<GioNetworkMonitor>(m);
}

HttpRequest::HttpRequest() = default;
HttpRequest::~HttpRequest() = default;

HttpRequest& HttpRequest::shared() {
    static auto* instance = new HttpRequest();  // lives for the process
    return *instance;
}

NvHttpHeaders HttpRequest::defaultHeaders() const {
    return {{"Content-Type", "application/json"}, {"appVersion", std::to_string(AppUtils::getVersionCode())}};
}

std::string HttpRequest::baseUrl() {
    // Runs on the first call, from whichever thread; afterwards both fields are only read, which
    // is why they need no lock. A host that EnvConfig gives later is not picked up.
    std::call_once(mSessionOnce, [this] {
        mBaseUrl = "https://" + EnvConfig::getHostUrl();
        mSessionHeaders = defaultHeaders();
    });
    return mBaseUrl;
}

TovNetworkStatus HttpRequest::currentNetworkStatus() const {
    std::lock_guard lk(mMutex);
    return mCurrentNetworkStatus;
}

std::shared_ptr<TovNetworkMonitor> HttpRequest::monitor() {
    std::lock_guard lk(mMutex);
    // Created on first use, so a monitor set before that is kept. Setting a null one makes the
    // next call create the system monitor again.
    if (!mMonitor) mMonitor = TovNetworkMonitor::system();
    return mMonitor;
}

void HttpRequest::setNetworkMonitor(std::shared_ptr<TovNetworkMonitor> m) {
    std::lock_guard lk(mMutex);
    mMonitor = std::move(m);
    // Watchers registered on the earlier monitor hold the old number and fall silent.
    ++mListenerGeneration;
}

void HttpRequest::post(TovAPI api, const std::optional<nlohmann::json>& parameters, const NvHttpHeaders& headers,
                       TovHttpSuccess success, TovHttpFailure failure) {
    NvHttpHeaders sent = headers;
    // A userId given by the caller wins; with no stored user the header is left out.
    if (!sent.has("userId")) {
        if (const auto user = TovUserInfoManager::getUserInfo(); user && user->userId) {
            sent.add("userId", std::to_string(*user->userId));
        }
    }
    request(baseUrl() + tovAPIPath(api), parameters, sent, "POST", std::move(success), std::move(failure));
}

void HttpRequest::setTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lk(mMutex);
    mTimeout = timeout;
}

std::chrono::milliseconds HttpRequest::timeout() const {
    std::lock_guard lk(mMutex);
    return mTimeout;
}

void HttpRequest::request(const std::string& url, const std::optional<nlohmann::json>& parameters,
                          const NvHttpHeaders& headers, const std::string& method, TovHttpSuccess success,
                          TovHttpFailure failure) {
    baseUrl();  // the session's headers
    NvHttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = mSessionHeaders;
    // The caller's headers go on after the session's, so a name in both takes the caller's value.
    for (const auto& [name, value] : headers.fields()) req.headers.set(name, value);
    // Bytes that are not UTF-8 become replacement characters; the default handler would throw
    // here.
    if (parameters) req.body = parameters->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.timeout = timeout();
    req.validateStatus = false;
    req.defaultHeaders = false;

    // The body decides, not the status: a 500 whose body parses goes to success with the code
    // found in it, while an HTML error page goes to failure.
    auto completion = [success, failure](const NvHttpResult& r) {
        if (!r.success || !r.response) {
            if (failure) failure(r.error.empty() ? "The request failed." : r.error);
            return;
        }
        const std::string& body = r.response->body;
        if (body.empty()) {
            // These statuses carry no body by definition, so an empty one is a success here.
            // checkCode finds no code in it and returns its default result.
            if (r.response->status == 204 || r.response->status == 205) {
                if (success) success(app::NetworkResponseCheckUtils::checkCode(body), body);
            } else if (failure) {
                failure("The reply is empty (HTTP status " + std::to_string(r.response->status) + ").");
            }
            return;
        }
        if (!jsonObjectFromText(body)) {
            if (failure) failure("The reply is not JSON (HTTP status " + std::to_string(r.response->status) + ").");
            return;
        }
        if (success) success(app::NetworkResponseCheckUtils::checkCode(body), body);
    };
    MainQueue::dispatch([this, req = std::move(req), completion = std::move(completion), failure]() mutable {
        auto mon = monitor();
        if (!mon) {
            NvHttpClient::shared().send(std::move(req), std::move(completion));
            return;
        }
        // Copied first, because the lambda in the next call moves req away and its url with it.
        const std::string target = req.url;
        mon->canReach(target, [req = std::move(req), completion = std::move(completion), failure](bool reachable) mutable {
            if (!reachable) {
                if (failure) failure("The network is not reachable.");
                return;
            }
            NvHttpClient::shared().send(std::move(req), std::move(completion));
        });
    });
}

// Each call adds one more watcher. The system monitor reports nothing at registration, so the
// stored status changes with the first network event.
void HttpRequest::startNetworkListener(std::function<void(std::int32_t)> callback) {
    MainQueue::dispatch([this, callback = std::move(callback)] {
        auto mon = monitor();
        if (!mon) return;
        std::uint64_t generation = 0;
        {
            std::lock_guard lk(mMutex);
            generation = mListenerGeneration;
        }
        // The number taken at registration is compared at each event: once setNetworkMonitor has
        // raised 0 to 1, a watcher holding 0 returns before touching the status or the callback.
        mon->watch([this, callback, generation](TovNetworkStatus status) {
            {
                std::lock_guard lk(mMutex);
                if (generation != mListenerGeneration) return;  // a replaced monitor
                mCurrentNetworkStatus = status;
            }
            // Called with the lock released, so the callback may use currentNetworkStatus, which
            // takes the same mutex.
            if (callback) callback(static_cast<std::int32_t>(status));
        });
    });
}
