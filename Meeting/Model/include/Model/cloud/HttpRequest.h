#pragma once
// The client of the cloud back end's JSON API: one session's headers and time-out, URLs from the
// current environment's host, the logged-in user's id, a JSON body from a request model, and the
// reply check handed to the caller with the raw body. Network reachability comes from GIO's network
// monitor (replaceable, so a test can make it report no network).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Model/ModelExport.h"
#include "Model/cloud/NetworkResponseCheckUtils.h"
#include "NvPlatformNet/NvHttpHeaders.h"

enum class TovAPI { checkIPAddress, finishMeeting };
// The path of an API ("/asr/healthz", "/business/v3/online/finish").
MEETINGMODEL_EXPORT const char* tovAPIPath(TovAPI api);

enum class TovNetworkStatus : std::int32_t { Unknown = -1, NotReachable = 0, ViaWWAN = 1, ViaWiFi = 2 };

// The source of reachability. All calls on the main thread.
class MEETINGMODEL_EXPORT TovNetworkMonitor {
public:
    virtual ~TovNetworkMonitor() = default;
    // The network as a whole, now.
    virtual TovNetworkStatus status() = 0;
    // Whether a host can be reached at all; answers once, on the main thread. "No" only when the
    // monitor knows there is no route; a question it cannot settle answers "yes" and lets the
    // request itself find out.
    virtual void canReach(const std::string& url, std::function<void(bool)> answer) = 0;
    // Calls onChange with each new status, on the main thread, for as long as the monitor lives.
    virtual void watch(std::function<void(TovNetworkStatus)> onChange) = 0;

    // GIO's default network monitor; null when the platform has none.
    static std::shared_ptr<TovNetworkMonitor> system();
};

using TovHttpSuccess = std::function<void(const TovNetworkResult&, const std::string& body)>;
// The HTTP layer's description of the failure.
using TovHttpFailure = std::function<void(const std::string& error)>;

class MEETINGMODEL_EXPORT HttpRequest {
public:
    static HttpRequest& shared();

    // How long a request may take before it fails with "The request timed out."; the default is
    // timeoutInterval. Any thread; takes effect for the requests made after it.
    static constexpr std::chrono::milliseconds timeoutInterval{45000};
    void setTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds timeout() const;

    // "Content-Type: application/json" and "appVersion: <version code>".
    virtual NvHttpHeaders defaultHeaders() const;
    // "https://" + the host of the environment selected at the first use.
    virtual std::string baseUrl();
    virtual TovNetworkStatus currentNetworkStatus() const;

    // POST of the model (a JSON object, or no body) to the API path. Adds "userId" with the logged-in
    // user's id when the headers hold none. Exactly one of success and failure is called, on the main
    // thread. Any thread.
    virtual void post(TovAPI api, const std::optional<nlohmann::json>& parameters, const NvHttpHeaders& headers,
                      TovHttpSuccess success, TovHttpFailure failure);
    // The general form: the parameters JSON-encoded as the body, the headers on top of the session's.
    // A reply that is JSON (a plain value too) reaches success with the reply check, whatever the
    // status; an empty body only with status 204 or 205. Transport failures, time-outs, no network
    // and other bodies reach failure.
    virtual void request(const std::string& url, const std::optional<nlohmann::json>& parameters,
                         const NvHttpHeaders& headers, const std::string& method, TovHttpSuccess success,
                         TovHttpFailure failure);

    // Follows the network monitor: each change is stored and its raw value given to the callback.
    void startNetworkListener(std::function<void(std::int32_t)> callback);
    void startNetworkListener() { startNetworkListener([](std::int32_t) {}); }

    // Replaces the network monitor (null: the system's again). Main thread.
    void setNetworkMonitor(std::shared_ptr<TovNetworkMonitor> monitor);

    virtual ~HttpRequest();

protected:
    HttpRequest();

private:
    std::shared_ptr<TovNetworkMonitor> monitor();

    std::once_flag mSessionOnce;
    std::string mBaseUrl;
    NvHttpHeaders mSessionHeaders;
    mutable std::mutex mMutex;
    TovNetworkStatus mCurrentNetworkStatus = TovNetworkStatus::ViaWiFi;
    std::chrono::milliseconds mTimeout = timeoutInterval;
    std::shared_ptr<TovNetworkMonitor> mMonitor;
    std::uint64_t mListenerGeneration = 0;
    std::shared_ptr<bool> mAlive;
};
