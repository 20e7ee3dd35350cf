#pragma once
// A clock that does not depend on the computer's own: the Date header of one plain-HTTP response.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include "NvMeetingKit/NvMeetingKitExport.h"

class NVMEETINGKIT_EXPORT NvNetworkTimeApi {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // (success, date): success when a response carried a Date header that parses.
    using Callback = std::function<void(bool success, std::optional<TimePoint> date)>;

    static constexpr const char* DEFAULT_NETWORK_TIME_URL = "http://www.example.com/";

    // One GET to the network-time URL; the callback runs later, once, on the main thread (also when
    // it is empty the request is made).
    static void requestNetworkTime(Callback resp);

    // The network-time URL setting: any plain-HTTP address of a web server whose responses carry a
    // Date header.
    static std::string networkTimeUrl();
    static void setNetworkTimeUrl(const std::string& url);
};
