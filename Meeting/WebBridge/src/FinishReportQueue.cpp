/*
 * Reports finished meetings to the server and keeps each as a row in the history table until a
 * reply settles it. A round posts one row at a time: a reply or a final failure leads on to the
 * next row not yet sent in that round. The round number and the ids already sent, guarded by
 * mLock, stop older rounds and prevent endless repeats. Lost requests are repeated at once a few
 * times; rows still unsettled wait for a named timer that begins a new round. The page's stop
 * answer is bound to a record id, so only its own meeting can answer it.
 */
#include "WebBridge/FinishReportQueue.h"

#include <atomic>

#include "Model/cloud/HttpRequest.h"
#include "Model/util/TovGCDTimerTool.h"
#include "Model/store/TovMeetingInfoManager.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvAudioDeviceKit/AudioUtils.h"
#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "WebBridge/IBridge.h"
#include "WebBridge/MonitorBridge.h"

namespace {

constexpr const char* AUTH_HEADER = "QOLA-VESK-AUTH";

// Codes after which onReply deletes the row. A code added here means the report is not sent again
// from the table.
bool settles(TovNetErrorCode code) {
    return code == TovNetErrorCode::Success || code == TovNetErrorCode::NoExist || code == TovNetErrorCode::NoExistOrFinish;
}

// Codes after which the next row is not tried. The row itself stays, because none of these settles
// it.
bool endsRound(TovNetErrorCode code) {
    return code == TovNetErrorCode::UserInvalid || code == TovNetErrorCode::ShortTokenInvalid ||
           code == TovNetErrorCode::TokenInvalid;
}

std::optional<UserInfoModel> userOf(const std::string& userInfo) {
    const auto json = jsonObjectFromText(userInfo);
    if (!json || !json->is_object()) return std::nullopt;
    return json->get<UserInfoModel>();
}

// The stored meeting info as a pending row; none when there is no usable stored meeting.
std::optional<MeetingInfo> storedMeetingRow() {
    const std::string text = TovMeetingInfoManager::getMeetingInfo();
    if (text.empty()) {
        NvLog::e("JSBridgeImpl invalid upload current Meeting!!!!");
        return std::nullopt;
    }
    const auto info = jsonObjectFromText(text);
    if (!info || !info->is_object()) {
        NvLog::w("JSBridgeImpl the stored meeting info is not an object; it stays");
        return std::nullopt;
    }
    const auto recordIt = info->find("recordId");
    const auto objectIt = info->find("objectId");
    if (recordIt == info->end() || !recordIt->is_string() || objectIt == info->end() || !objectIt->is_string()) return std::nullopt;
    const std::int64_t duration = TovMeetingInfoManager::getMeetingDuration();
    // A zero duration is only logged; the row is still built and reported.
    if (duration == 0) NvLog::w("JSBridgeImpl invalid Meeting, duration = " + std::to_string(duration));
    const std::int64_t fileSize = AudioUtils::calDataByDuration(duration, 16000, 2, 16);
    // The user's info is stored as text in the row, so a later round reports the meeting for this
    // user even when someone else is signed in by then.
    return MeetingInfo::initWithRecordId(recordIt->get<std::string>(), objectIt->get<std::string>(),
                                         TovUserInfoManager::getUserInfoStr(), duration, fileSize);
}

// Keeps the row in the History table; only then is the stored meeting info removed.
void keepRow(const MeetingInfo& row) {
    const bool kept = MeetingHistoryDB::sharedInstance().insert(row);
    // Runs whether or not the row was stored; only the removal of the stored info depends on the
    // insert.
    NvMeetingKit::getInstance().resetData();
    if (kept) {
        TovMeetingInfoManager::removeMeetingInfo();
        TovMeetingInfoManager::removeMeetingDuration();
    } else {
        // Without its row the stored info is the only trace of the meeting: it stays for the next try.
        NvLog::e("JSBridgeImpl the pending report could not be stored; the meeting info stays");
    }
}

}  // namespace

FinishReportQueue::FinishReportQueue(Hooks hooks) : mHooks(std::move(hooks)) {}

// Returns a copy, so the answer goes on waiting; takeStopAnswer is what removes it.
FinishReportQueue::Respond FinishReportQueue::stopAnswer() const {
    std::lock_guard lock(mLock);
    return mStopAnswer;
}

void FinishReportQueue::setStopAnswer(Respond answer) {
    Respond old;
    {
        std::lock_guard lock(mLock);
        old = std::exchange(mStopAnswer, std::move(answer));
        // A new answer belongs to no meeting until finishMeeting binds it, so a late reply for an
        // earlier meeting cannot take it. The replaced answer is dropped without being called.
        mStopAnswerRecordId.reset();
    }
}

FinishReportQueue::Respond FinishReportQueue::takeStopAnswer(const std::string& recordId) {
    std::lock_guard lock(mLock);
    // An unset id equals no record id, so an unbound answer is not handed out. Bound to "A", it
    // stays in place when the reply for "B" arrives.
    if (!mStopAnswer || mStopAnswerRecordId != recordId) return {};
    mStopAnswerRecordId.reset();
    // Moved out under the lock, so that of two replies for one meeting only the first gets the
    // answer; the caller invokes it without the lock.
    return std::exchange(mStopAnswer, Respond());
}

void FinishReportQueue::runHistoryUpload() const {
    if (mHooks.historyUpload) mHooks.historyUpload();
}

std::string FinishReportQueue::headersForLog(const NvHttpHeaders& headers) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [name, value] : headers.fields()) {
        j[name] = name == AUTH_HEADER ? std::string("***") : value;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The order matters: the row is kept first, so the report survives a failed request; then the
// waiting parties are bound to the record id; only then is it sent, as the reply looks them up by
// that id. A row that could not be stored is still sent once here.
void FinishReportQueue::finishMeeting(bool isHistory) {
    const auto row = storedMeetingRow();
    if (!row) return;
    keepRow(*row);
    if (!isHistory) {
        // The page's waiting stop answer and the close flow's completion belong to this meeting.
        {
            std::lock_guard lock(mLock);
            if (mStopAnswer) mStopAnswerRecordId = row->recordId;
        }
        if (mHooks.bindStopCompletion) mHooks.bindStopCompletion(row->recordId);
    }
    send(*row, isHistory, beginRound(row->recordId));
}

// Joins the running round instead of beginning one. Marking the id as sent keeps continueRound
// from picking the same row again in this round.
void FinishReportQueue::sendFinishRequest(const MeetingInfo& info, bool isHistory) {
    std::uint64_t round = 0;
    {
        std::lock_guard lock(mLock);
        round = mRound;
        mRoundSent.insert(info.recordId);
    }
    send(info, isHistory, round);
}

void FinishReportQueue::send(const MeetingInfo& info, bool isHistory, std::uint64_t round) {
    FinishMeetingModel body = FinishMeetingModel::forMeeting(info.duration, info.objectId);
    body.fileSize = info.fileSize;
    auto user = userOf(info.userInfo);
    // A token kept with the row may have expired since: the same user's current token goes instead.
    if (user && user->userId) {
        const auto current = TovUserInfoManager::getUserInfo();
        // The token is replaced only when the signed-in user has the same id and a token that is
        // not empty; a row of another user keeps its own. Headers are built after this, and the
        // immediate repeats reuse them unchanged.
        if (current && current->userId == user->userId && current->token && !current->token->empty()) user->token = current->token;
    }
    const NvHttpHeaders headers = FinishMeetingRequest::headers(info.recordId, user);
    NvLog::i("JSBridgeImpl prepare sendFinishRequest, parameters: " + nlohmann::json(body).dump() + ", headers: " +
             headersForLog(headers) + ", isHistory: " + boolText(isHistory));
    post(info, body, headers, 0, isHistory, round);
}

void FinishReportQueue::postFinishMeeting(const MeetingInfo& info, const FinishMeetingModel& parameters, const NvHttpHeaders& headers,
                                          int retryCount, bool isHistory) {
    std::uint64_t round = 0;
    {
        std::lock_guard lock(mLock);
        round = mRound;
    }
    post(info, parameters, headers, retryCount, isHistory, round);
}

void FinishReportQueue::post(const MeetingInfo& info, const FinishMeetingModel& parameters, const NvHttpHeaders& headers,
                             int retryCount, bool isHistory, std::uint64_t round) {
    NvLog::i("JSBridgeImpl post FinishMeeting request parameters: " + nlohmann::json(parameters).dump() + " headers: " +
             headersForLog(headers) + ", retryCount:" + std::to_string(retryCount) + ", isHistory: " + boolText(isHistory));
    // Reported for each attempt, because the repeats from onFailure come through here as well.
    MonitorBridge::evtAsrswStop(info.recordId);
    // The request does not keep the queue alive. The success callback carries its own copy of the
    // hooks, so the close flow's completion can still run when the queue is gone.
    std::weak_ptr<FinishReportQueue> weak = weak_from_this();
    HttpRequest::shared().post(
        TovAPI::finishMeeting, nlohmann::json(parameters), headers,
        [weak, hooks = mHooks, info, retryCount, isHistory, round](const TovNetworkResult& result, const std::string& body) {
            onReply(weak, hooks, info, retryCount, isHistory, round, result, body);
        },
        [weak, info, parameters, headers, retryCount, isHistory, round](const std::string& error) {
            onFailure(weak, info, parameters, headers, retryCount, isHistory, round, error);
        });
}

void FinishReportQueue::onReply(const std::weak_ptr<FinishReportQueue>& weak, const Hooks& hooks, const MeetingInfo& info,
                                int retryCount, bool isHistory, std::uint64_t round, const TovNetworkResult& result,
                                const std::string& body) {
    const auto self = weak.lock();
    const TovNetErrorCode code = result.code;
    const bool success = code == TovNetErrorCode::Success;
    if (self) {
        if (auto answer = self->takeStopAnswer(info.recordId)) answer(success);
    }
    NvLog::i("JSBridgeImpl post FinishMeeting end. response = " + IBridge::printable(nlohmann::json(body)));
    // Deleted before the round goes on: continueRound reads the table again and ends the timer
    // only when no row is left.
    if (settles(code)) MeetingHistoryDB::sharedInstance()._delete(info);
    // The completion is taken on success, or on any reply to the last attempt (retryCount 3).
    // Other replies leave it untaken, for a later reply about the same record.
    if ((success || retryCount > 2) && hooks.takeStopCompletion) {
        if (auto completion = hooks.takeStopCompletion(info.recordId)) {
            NvLog::i(std::string("JSBridgeImpl Callback StopMeetingAction ------ ") + boolText(success));
            completion(success, info);
        }
    }
    if (success && isHistory && hooks.updateDocumentList) hooks.updateDocumentList();
    if (endsRound(code)) return;
    // Without the queue no further row can be walked, so the history upload is started directly.
    if (!self) {
        if (hooks.historyUpload) hooks.historyUpload();
        return;
    }
    // A kept row goes again with the timer, not at once.
    if (!settles(code)) self->ensureRetryTimer();
    self->continueRound(round);
}

void FinishReportQueue::onFailure(const std::weak_ptr<FinishReportQueue>& weak, const MeetingInfo& info,
                                  const FinishMeetingModel& parameters, const NvHttpHeaders& headers, int retryCount,
                                  bool isHistory, std::uint64_t round, const std::string& error) {
    NvLog::e("JSBridgeImpl post FinishMeeting error: " + std::to_string(retryCount) + ", " + error);
    const auto self = weak.lock();
    // Counts 0, 1 and 2 each lead to another post at once, and count 3 gives up: four posts in
    // all.
    if (retryCount <= 2) {
        if (self) self->post(info, parameters, headers, retryCount + 1, isHistory, round);
        return;
    }
    if (!self) return;
    // The page is told of the failure now, although the row stays in the table and goes again with
    // the timer.
    if (auto answer = self->takeStopAnswer(info.recordId)) answer(false);
    self->ensureRetryTimer();
    self->continueRound(round);
}

// Clearing the ids and raising the number under one lock makes the change of rounds a single step.
// If round 4 awaits a reply when the timer begins round 5, that reply finds 5 in continueRound and
// stops. The given id counts as sent because the caller sends it next.
std::uint64_t FinishReportQueue::beginRound(const std::string& recordId) {
    std::lock_guard lock(mLock);
    mRoundSent.clear();
    mRoundSent.insert(recordId);
    return ++mRound;
}

void FinishReportQueue::continueRound(std::uint64_t round) {
    // Read before the lock is taken, so no database work is done while holding it.
    const auto rows = MeetingHistoryDB::sharedInstance().queryAll();
    std::optional<MeetingInfo> next;
    {
        std::lock_guard lock(mLock);
        if (round != mRound) return;  // a newer round goes through the rows itself
        for (const auto& row : rows) {
            // The insert succeeds only for an id not yet sent in this round. With rows A, B and C
            // and A sent, B comes next, then C, then none, even if all three remain in the table;
            // so a round comes to an end.
            if (mRoundSent.insert(row.recordId).second) {
                next = row;
                break;
            }
        }
    }
    if (next) {
        send(*next, true, round);
        return;
    }
    // Rows left here were all tried in this round without being settled, so the timer is kept for
    // them. With none left it is cancelled and the history upload may start.
    if (rows.empty()) {
        TovGCDTimerTool::shared().cancelTimer(FAILURE_TIMER_NAME);
        runHistoryUpload();
    }
}

// Returns true when rows are waiting and a new round has begun with the first, false when the
// table is empty.
bool FinishReportQueue::checkHasNoUploadHistory() {
    const auto rows = MeetingHistoryDB::sharedInstance().queryAll();
    NvLog::i("JSBridgeImpl checkHasNoUploadHistory, count:" + std::to_string(rows.size()));
    if (rows.empty()) {
        TovGCDTimerTool::shared().cancelTimer(FAILURE_TIMER_NAME);
        return false;
    }
    send(rows.front(), true, beginRound(rows.front().recordId));
    return true;
}

void FinishReportQueue::ensureRetryTimer() {
    auto& timers = TovGCDTimerTool::shared();
    // The timer is known by its name, so several failed rows share one timer and do not restart
    // its interval.
    if (timers.timerExists(FAILURE_TIMER_NAME)) return;
    auto queue = std::make_shared<LmGCDQueue>(FAILURE_QUEUE_NAME);
    NvLog::i("finish meeting failed -- retry with timer");
    std::weak_ptr<FinishReportQueue> weak = weak_from_this();
    // The registry fires at once when scheduled; the rows have just been tried, so that tick waits.
    auto started = std::make_shared<std::atomic<bool>>(false);
    timers.scheduleTimer(
        FAILURE_TIMER_NAME, queue, true,
        [weak, started] {
            if (!started->exchange(true)) return;
            if (auto self = weak.lock()) self->checkHasNoUploadHistory();
        },
        FAILURE_TIMER_INTERVAL);
}
