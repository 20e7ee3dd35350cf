#pragma once
// How the speech kit reports to the application. Every callback is optional (empty by default).
// Delegates are registered with NvMeetingKit and held weakly; each event is delivered to a snapshot
// of the live delegates, one after the other, synchronously on the thread named with the callback.
// Every route argument is 0.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "NvMeetingKit/NvMeetingKitTypes.h"
#include "NvMeetingKit/NvMeetingResult.h"
#include "NvMeetingKit/NvMeetingKitExport.h"

class NVMEETINGKIT_EXPORT NvMeetingKitDelegate {
public:
    virtual ~NvMeetingKitDelegate() = default;

    // A stop's end of stream has finished (confirmed, failed or not possible) and the sockets are
    // closed. Main thread.
    virtual void onMeetingStopWithRoute(std::int64_t route) { (void)route; }
    // The same end, naming the session that ended (the kit's sessionGeneration() while it ran). A
    // start that followed the stop at once has a newer session by then: the end is not that
    // meeting's. By default it calls onMeetingStopWithRoute. Main thread.
    virtual void onMeetingStopOfSession(std::int64_t route, std::uint64_t session) {
        (void)session;
        onMeetingStopWithRoute(route);
    }
    // start accepted a meeting, before the sockets start. Caller of start.
    virtual void onMeetingStart() {}
    // pause (RUNNING to PAUSE) or resume (PAUSE to RUNNING) accepted. Caller of pause or resume.
    virtual void onMeetingStateChangeFrom(MeetingState from, MeetingState to, RECORDER_STATE_CHANGE_REASON reason) {
        (void)from;
        (void)to;
        (void)reason;
    }
    // Audio time passed 1,000 ms or more beyond the last report; the exact total in milliseconds.
    // Caller of writeData.
    virtual void onMeetingDurationUpdateWithDuration(std::int64_t duration) { (void)duration; }
    // A socket's connection opened; retryCount: the reconnect attempts that led to it (the speech
    // socket's; the translation socket always reports 0). Main thread.
    virtual void onConnectWithRoute(std::int64_t route, std::int64_t retryCount, NvWebSocketType type) {
        (void)route;
        (void)retryCount;
        (void)type;
    }
    // A socket's connection dropped or closed. Main thread.
    virtual void onDisConnectWithRoute(std::int64_t route, NvWebSocketType type) {
        (void)route;
        (void)type;
    }
    // The speech service is ready for audio; retryCount: the reconnect attempts that led to this
    // connection (0 for the first connection of a meeting). Main thread.
    virtual void onReadyWithRetryCount(std::int64_t retryCount) { (void)retryCount; }
    // A recognition line (AsrResult, not in a TRANSLATE meeting) or a translation-socket line
    // (OtResult); tell them apart by class. Main thread.
    virtual void onResultWithRoute(std::int64_t route, const std::shared_ptr<NvMeetingResult>& result) {
        (void)route;
        (void)result;
    }
    // The back end reported the meeting as finished while reconnecting: code 201725 (in the route
    // position) and an empty message. Main thread.
    virtual void onErrorWithRoute(std::int64_t route, const std::string& msg) {
        (void)route;
        (void)msg;
    }
    // A socket's reconnect series reached its limit of 50. Main thread.
    virtual void onReconnectFailedWithRoute(std::int64_t route) { (void)route; }
    // Frames sent since the connection opened and frames whose write is not yet confirmed; before
    // the first audio frame of a connection and before every 50th after it. Main thread.
    virtual void onPackSendReportWithTotal(std::int32_t total, std::int32_t noSend) {
        (void)total;
        (void)noSend;
    }
};

// The application's provider of the reconnect-offset request parameters.
class NVMEETINGKIT_EXPORT ReconnectDelegate {
public:
    // url: the offset service's address; auth: the user's token (empty when nobody is logged in);
    // appVersion: the application's version code.
    using Callback = std::function<void(const std::string& url, const std::string& auth, std::int64_t appVersion)>;

    virtual ~ReconnectDelegate() = default;
    // Calls the callback (at once, on the calling thread) with the current parameters.
    virtual void requestReConnOffsetInfo(const Callback& callback) = 0;
};
