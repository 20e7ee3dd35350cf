#pragma once
// A plain-HTTP endpoint (any path of the plain listener) whose responses carry a Date header.
#include <mutex>
#include <optional>
#include <string>

#include "NvCloudStandIn/CloudServer.h"

class TimeService {
public:
    explicit TimeService(CloudServer& server);

    // Status of the responses (200 by default).
    void setStatus(int status) { mStatus = status; }
    // A Date header text of the test's choosing instead of the current time.
    void setDate(std::optional<std::string> date) { mDate = std::move(date); }
    // Leaves the Date header out.
    void setOmitDate(bool omit) { mOmitDate = omit; }
    int requests() const { return mRequests; }
    // The header fields of the last request.
    NvHttpHeaders lastRequestHeaders() const {
        std::lock_guard lock(mLock);
        return mLastHeaders;
    }

private:
    mutable std::mutex mLock;
    NvHttpHeaders mLastHeaders;
    int mStatus = 200;
    std::optional<std::string> mDate;
    bool mOmitDate = false;
    int mRequests = 0;
};
