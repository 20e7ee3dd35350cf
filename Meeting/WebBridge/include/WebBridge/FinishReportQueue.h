#pragma once
// The finish report of ended meetings: the pending rows (History table), the rounds that send them one
// at a time, the retry timer "Tov_Failure_Timer", and the page's waiting stop answer that the stopped
// meeting's own report answers.
//
// The ended meeting becomes a row before anything is sent, and only a reply that settles it (codes 0,
// 201602, 201694) deletes it. Rows go oldest first: each reply or final failure starts the next row not
// yet sent in this round; a row that is kept (any other reply, or a fourth failed send in a row) does
// not hold up those after it and is sent again by the retry timer, one interval after the timer starts
// and every 60 s after, until no row is left. A transport failure is resent at once up to three times.
// Replies 4011, 201630 and 201632 end the round; the rows wait for the next trigger.
//
// Threads: called from the main thread, the bridge's work queue, the timer's queue and the HTTP
// replies (main thread). One lock guards the round and the stop answer, held only for each access,
// never across a send, a hook or an answer. Hooks are called with no lock held.
//
// Owned by a std::shared_ptr (replies and the timer hold it weakly).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Model/cloud/FinishMeetingModel.h"
#include "Model/store/MeetingHistoryDB.h"
#include "NvPlatformNet/NvHttpHeaders.h"
#include "NvPlatformWeb/NvJSBridge.h"
#include "WebBridge/WebBridgeExport.h"

struct TovNetworkResult;

class MEETINGWEBBRIDGE_EXPORT FinishReportQueue : public std::enable_shared_from_this<FinishReportQueue> {
public:
    using Respond = NvJSBridge::Respond;
    using StopCompletion = std::function<void(bool success, const MeetingInfo& report)>;

    static constexpr const char* FAILURE_QUEUE_NAME = "Tov_Failure_Queue";
    static constexpr const char* FAILURE_TIMER_NAME = "Tov_Failure_Timer";
    static constexpr double FAILURE_TIMER_INTERVAL = 60.0;

    // What a report reaches outside the queue; an empty hook is skipped.
    struct Hooks {
        // Takes out the close flow's stop completion when it is tied to that meeting.
        std::function<StopCompletion(const std::string& recordId)> takeStopCompletion;
        // Ties the close flow's waiting stop completion (if any) to that meeting.
        std::function<void(const std::string& recordId)> bindStopCompletion;
        // A leftover meeting's report settled with success: the page's document list changed.
        std::function<void()> updateDocumentList;
        // No row is left: the leftover-recording upload runs.
        std::function<void()> historyUpload;
    };

    explicit FinishReportQueue(Hooks hooks);

    // The page's waiting answer of its latest "stopMeeting". Setting it replaces the earlier one; the
    // next report of an ended meeting (finishMeeting with isHistory false) ties it to that meeting.
    Respond stopAnswer() const;
    void setStopAnswer(Respond answer);

    // Turns the stored meeting info into a pending row and sends its report.
    void finishMeeting(bool isHistory);
    void sendFinishRequest(const MeetingInfo& info, bool isHistory);
    void postFinishMeeting(const MeetingInfo& info, const FinishMeetingModel& parameters, const NvHttpHeaders& headers,
                           int retryCount, bool isHistory);
    // Starts a round with the oldest pending row: true when one was pending; false (and the retry
    // timer stopped) when the table is empty.
    bool checkHasNoUploadHistory();

    // The header text as logged: the auth token's value masked.
    static std::string headersForLog(const NvHttpHeaders& headers);

private:
    void send(const MeetingInfo& info, bool isHistory, std::uint64_t round);
    void post(const MeetingInfo& info, const FinishMeetingModel& parameters, const NvHttpHeaders& headers, int retryCount,
              bool isHistory, std::uint64_t round);
    static void onReply(const std::weak_ptr<FinishReportQueue>& weak, const Hooks& hooks, const MeetingInfo& info, int retryCount,
                        bool isHistory, std::uint64_t round, const TovNetworkResult& result, const std::string& body);
    static void onFailure(const std::weak_ptr<FinishReportQueue>& weak, const MeetingInfo& info, const FinishMeetingModel& parameters,
                          const NvHttpHeaders& headers, int retryCount, bool isHistory, std::uint64_t round,
                          const std::string& error);
    // Starts a new round whose first row is the given one.
    std::uint64_t beginRound(const std::string& recordId);
    // Sends the next row of the round that has not gone yet; when none is left and the table is
    // empty, stops the timer and runs the leftover upload.
    void continueRound(std::uint64_t round);
    void ensureRetryTimer();
    Respond takeStopAnswer(const std::string& recordId);
    void runHistoryUpload() const;

    const Hooks mHooks;
    mutable std::mutex mLock;
    // The current round of reports: its number and the rows sent in it.
    std::uint64_t mRound = 0;
    std::set<std::string> mRoundSent;
    Respond mStopAnswer;
    std::optional<std::string> mStopAnswerRecordId;  // the meeting whose report answers the page
};
