/*
 * Sends meeting events to the page as JSON text and keeps the state that the meeting actions
 * share. Per-meeting fields sit behind the instance lock, while the current instance, its page
 * bridge and the waiting callbacks sit in process-wide slots behind another lock, so static
 * senders work without an object. Events pass through push, which logs and delivers; syncTime
 * calls deliver itself to log less often. registerBridge must run on a shared-owned object before
 * events can reach the page. Finish reports are handed to a FinishReportQueue, which calls back
 * through static hooks.
 */
#include "WebBridge/MeetingBridge.h"

#include <chrono>

#include "Model/util/NumericConversions.h"
#include "Model/upload/OSSUploader.h"
#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvMeetingKit/OtResult.h"

namespace {

// Gives the text with its quotes and escapes, for joining into the hand-written event strings;
// invalid UTF-8 is replaced rather than thrown on.
std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string printableAnswer(const nlohmann::json& answer) {
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The class-wide slots, all under one lock held only for each access.
struct ClassSlots {
    std::mutex lock;
    // A strong reference: the registered instance stays alive until another registration replaces
    // it.
    std::shared_ptr<MeetingBridge> instance;
    std::shared_ptr<NvJSBridge> jsBridge;
    // Waits for the page's sendSaveInfoFinish, which runs it through finishCloseApp.
    MeetingBridge::CloseAppCompletion closeAppCompletion;
    // Set only by a close-app stop; it is answered either by the matching meeting's report or with
    // false when something displaces it.
    MeetingBridge::StopMeetingCompletion stopMeetingCompletion;
    std::optional<std::string> stopMeetingRecordId;  // the meeting whose report answers the completion
    MeetingBridge::StartMeetingCallback startMeetingCallback;
    MeetingBridge::MeetingReadyCallback meetingReadyCallback;
    std::function<void()> historyUploader;
    // When set, replaces the system clock in now().
    std::function<double()> wallClock;
};

ClassSlots& slots() {
    static auto* s = std::make_unique<ClassSlots>().release();  // lives for the process: timers and replies may come late
    return *s;
}

template <class T>
T readSlot(T ClassSlots::*member) {
    // Returns a copy, so callers can run a callback after the lock is gone; a callback that reads
    // a slot would otherwise block on the lock its own thread holds.
    std::lock_guard lock(slots().lock);
    return slots().*member;
}

// The value it replaces goes after the lock is released.
template <class T>
void replaceSlot(T ClassSlots::*member, T value) {
    // Declared outside the locked block so that its destructor runs unlocked. Destroying a
    // callback can destroy what it captured, and that may come back to these slots.
    [[maybe_unused]] T old;
    {
        std::lock_guard lock(slots().lock);
        old = std::exchange(slots().*member, std::move(value));
    }
}

// Sends the text to the page; the page's answer is logged after answerLog when one is given.
void deliver(const std::string& text, const char* answerLog) {
    const auto bridge = MeetingBridge::jsBridge();
    if (!bridge) return;
    if (answerLog) {
        const std::string prefix = answerLog;
        bridge->callHandler("setEvent", text, [prefix](const nlohmann::json& answer) { NvLog::i(prefix + printableAnswer(answer)); });
    } else {
        bridge->callHandler("setEvent", text, [](const nlohmann::json&) {});
    }
}

void push(const std::string& text, const char* answerLog = nullptr) {
    NvLog::i("JSBridgeImpl setEvent: " + text);
    deliver(text, answerLog);
}

// A result's page line as the event's data; a result with no text has no line and sends nothing.
void pushResultLine(const std::string& event, const OtResult& result) {
    // The line is put into the event without quoting, so it has to be complete JSON already; an
    // empty one would leave "data" without a value and break the whole event.
    const std::string line = result.initToJSClientJson();
    if (line.empty()) {
        NvLog::w("JSBridgeImpl " + event + ": the result has no text; nothing sent");
        return;
    }
    push("{\"event\": \"" + event + "\", \"data\": " + line + "}");
}

}  // namespace

// Reached through read and write under mLock, and directly in evtSyncTime, which needs a compare
// and a store under one lock.
struct MeetingBridge::Fields {
    std::shared_ptr<LmGCDQueue> mOptQueue;
    std::shared_ptr<TovNetworkMonitor> mReachability;
    bool isAsrWebsocketConnect = false;
    double mMeetingMaxTimeInterval = 0;
    std::shared_ptr<std::ofstream> mAutoTestFileHandle;
    double wssMonitorInterval = 0;
    // Starting at 0, far behind the system clock's seconds since 1970, lets the first syncTime
    // event be logged.
    std::optional<double> mPrintEvtTimestamp = 0.0;
    std::optional<std::string> userId;
    std::optional<std::string> mobile;
    bool isFirstInit = true;
    std::optional<std::string> objectId;
    std::optional<std::string> recordId;
    std::optional<LanguagePair> translate;
    // The kit's session of the meeting whose info is stored; none before its start was accepted.
    std::optional<std::uint64_t> kitSession;
};

// The hooks are static functions working on the process-wide slots, so the report queue needs no
// pointer back to this object and there is no ownership cycle between the two.
MeetingBridge::MeetingBridge()
    : mFields(std::make_unique<Fields>()),
      mReports(std::make_shared<FinishReportQueue>(FinishReportQueue::Hooks{
          .takeStopCompletion = &MeetingBridge::takeStopCompletion,
          .bindStopCompletion = &MeetingBridge::bindStopCompletion,
          .updateDocumentList = &MeetingBridge::evtUpdateDocumentList,
          .historyUpload = &MeetingBridge::runHistoryUpload,
      })) {}
MeetingBridge::~MeetingBridge() = default;

// Returns a copy made under the lock, so the caller can keep using a pointer or text after another
// thread has replaced the field.
template <class T>
T MeetingBridge::read(T Fields::*member) const {
    std::lock_guard lock(mLock);
    return (*mFields).*member;
}

// Swaps under the lock and lets the old value die after it. The old value may be the last owner of
// a queue, monitor or file, whose destructor should not run with mLock held.
template <class T>
void MeetingBridge::write(T Fields::*member, T value) {
    [[maybe_unused]] T old;
    {
        std::lock_guard lock(mLock);
        old = std::exchange((*mFields).*member, std::move(value));
    }
}

// Gives the numbers the page knows, which are not the enum's positions: 4 and 6 do not occur. A
// value outside the enum falls through the switch and is reported as 1, a user stop.
int MeetingBridge::reasonNumber(STOP_REASON reason) {
    switch (reason) {
        case STOP_REASON::REASON_USER_STOP: return 1;
        case STOP_REASON::REASON_MAX_DURATION: return 2;
        case STOP_REASON::REASON_NETWORK_ERROR: return 3;
        case STOP_REASON::REASON_CLOSE_APP: return 5;
        case STOP_REASON::REASON_PAUSE_TIMEOUT: return 7;
    }
    return 1;
}

// Tells the page just two kinds of pause apart: 2 for a lost device and 1 for every other reason.
int MeetingBridge::reasonNumber(PAUSE_REASON reason) { return reason == PAUSE_REASON::REASON_DEVICE_DISCONN_PAUSE ? 2 : 1; }

// Accepts 0 and 1 alone; any other number gives nothing, so a caller has to deal with an unknown
// reason instead of casting it.
std::optional<MeetingBridge::START_REASON> MeetingBridge::startReasonFromRaw(std::int64_t raw) {
    if (raw == 0) return START_REASON::REASON_NORMAL;
    if (raw == 1) return START_REASON::REASON_HERON_KEY;
    return std::nullopt;
}

// Makes this the instance that static senders and queries use. The object must already be owned by
// a shared_ptr: without that the instance slot becomes empty and no page handlers are registered,
// although the page bridge is still stored and events can reach it.
void MeetingBridge::registerBridge(const std::shared_ptr<NvJSBridge>& bridge) {
    IBridge::registerBridge(bridge);
    auto self = weak_from_this().lock();
    if (!self) NvLog::e("JSBridgeImpl MeetingBridge registered without an owner; class-wide senders cannot reach it");
    // Both old values are declared ahead of the locked block, so releasing the previous instance,
    // perhaps its last reference, happens after the slots are unlocked.
    std::shared_ptr<MeetingBridge> oldInstance;
    std::shared_ptr<NvJSBridge> oldBridge;
    {
        std::lock_guard lock(slots().lock);
        // Instance and bridge change under one lock, so no reader sees a half-finished exchange of
        // either slot.
        oldInstance = std::exchange(slots().instance, self);
        oldBridge = std::exchange(slots().jsBridge, bridge);
    }
    if (self) registerHandlers(bridge);
}

// ---- fields ----

std::shared_ptr<LmGCDQueue> MeetingBridge::optQueue() const { return read(&Fields::mOptQueue); }
// Each accessor locks for itself. A getter followed by a setter is therefore not one step, and
// another thread may write in between.
void MeetingBridge::setOptQueue(std::shared_ptr<LmGCDQueue> queue) { write(&Fields::mOptQueue, std::move(queue)); }
std::shared_ptr<TovNetworkMonitor> MeetingBridge::reachability() const { return read(&Fields::mReachability); }
void MeetingBridge::setReachability(std::shared_ptr<TovNetworkMonitor> monitor) { write(&Fields::mReachability, std::move(monitor)); }
bool MeetingBridge::isAsrWebsocketConnect() const { return read(&Fields::isAsrWebsocketConnect); }
void MeetingBridge::setIsAsrWebsocketConnect(bool connected) { write(&Fields::isAsrWebsocketConnect, connected); }
double MeetingBridge::meetingMaxTimeInterval() const { return read(&Fields::mMeetingMaxTimeInterval); }
void MeetingBridge::setMeetingMaxTimeInterval(double seconds) { write(&Fields::mMeetingMaxTimeInterval, seconds); }
std::shared_ptr<std::ofstream> MeetingBridge::autoTestFileHandle() const { return read(&Fields::mAutoTestFileHandle); }
void MeetingBridge::setAutoTestFileHandle(std::shared_ptr<std::ofstream> file) { write(&Fields::mAutoTestFileHandle, std::move(file)); }
double MeetingBridge::wssMonitorInterval() const { return read(&Fields::wssMonitorInterval); }
void MeetingBridge::setWssMonitorInterval(double seconds) { write(&Fields::wssMonitorInterval, seconds); }
std::optional<double> MeetingBridge::printEvtTimestamp() const { return read(&Fields::mPrintEvtTimestamp); }
void MeetingBridge::setPrintEvtTimestamp(std::optional<double> seconds) { write(&Fields::mPrintEvtTimestamp, seconds); }
std::optional<std::string> MeetingBridge::userId() const { return read(&Fields::userId); }
void MeetingBridge::setUserId(std::optional<std::string> id) { write(&Fields::userId, std::move(id)); }
std::optional<std::string> MeetingBridge::mobile() const { return read(&Fields::mobile); }
void MeetingBridge::setMobile(std::optional<std::string> mobile) { write(&Fields::mobile, std::move(mobile)); }
bool MeetingBridge::isFirstInit() const { return read(&Fields::isFirstInit); }
void MeetingBridge::setIsFirstInit(bool first) { write(&Fields::isFirstInit, first); }
std::optional<std::string> MeetingBridge::objectId() const { return read(&Fields::objectId); }
void MeetingBridge::setObjectId(std::optional<std::string> id) { write(&Fields::objectId, std::move(id)); }
std::optional<std::string> MeetingBridge::recordId() const { return read(&Fields::recordId); }
void MeetingBridge::setRecordId(std::optional<std::string> id) { write(&Fields::recordId, std::move(id)); }
std::optional<MeetingBridge::LanguagePair> MeetingBridge::translate() const { return read(&Fields::translate); }
void MeetingBridge::setTranslate(std::optional<LanguagePair> pair) { write(&Fields::translate, std::move(pair)); }
std::optional<std::uint64_t> MeetingBridge::kitSession() const { return read(&Fields::kitSession); }
void MeetingBridge::setKitSession(std::optional<std::uint64_t> session) { write(&Fields::kitSession, session); }
// Kept by the report queue rather than in Fields, because the answer to a stop comes from the
// stopped meeting's report.
MeetingBridge::Respond MeetingBridge::stopMeetingJSResponseCallback() const { return mReports->stopAnswer(); }
void MeetingBridge::setStopMeetingJSResponseCallback(Respond callback) { mReports->setStopAnswer(std::move(callback)); }

// ---- class-wide slots ----

std::shared_ptr<MeetingBridge> MeetingBridge::instance() { return readSlot(&ClassSlots::instance); }

std::shared_ptr<NvJSBridge> MeetingBridge::jsBridge() { return readSlot(&ClassSlots::jsBridge); }

bool MeetingBridge::hasCloseAppCompletion() {
    std::lock_guard lock(slots().lock);
    return static_cast<bool>(slots().closeAppCompletion);
}

bool MeetingBridge::hasStopMeetingCompletion() {
    std::lock_guard lock(slots().lock);
    return static_cast<bool>(slots().stopMeetingCompletion);
}

// Gives up on a waiting close-app stop. The completion is taken out together with its record id
// and then called with false, outside the lock, so its caller is not left waiting and may itself
// use the slots.
void MeetingBridge::clearStopMeetingCompletion() {
    StopMeetingCompletion old;
    {
        std::lock_guard lock(slots().lock);
        old = std::exchange(slots().stopMeetingCompletion, StopMeetingCompletion());
        slots().stopMeetingRecordId.reset();
    }
    if (old) old(false, MeetingInfo{});
}

MeetingBridge::StartMeetingCallback MeetingBridge::startMeetingCallback() { return readSlot(&ClassSlots::startMeetingCallback); }

MeetingBridge::MeetingReadyCallback MeetingBridge::meetingReadyCallback() { return readSlot(&ClassSlots::meetingReadyCallback); }

// Moving the completion out before calling it means it runs once, even if the page reports twice
// that it has saved. The result tells whether anyone was waiting.
bool MeetingBridge::finishCloseApp() {
    CloseAppCompletion completion;
    {
        std::lock_guard lock(slots().lock);
        completion = std::exchange(slots().closeAppCompletion, CloseAppCompletion());
    }
    if (!completion) return false;
    completion(true);
    return true;
}

// Hands over the completion only to the report of the meeting it is bound to. If it is bound to
// "42", a report for "41" gets an empty function and the completion stays for "42". One that is
// not bound yet matches no record. Taking it clears the id as well, so it cannot be answered
// twice.
FinishReportQueue::StopCompletion MeetingBridge::takeStopCompletion(const std::string& recordId) {
    std::lock_guard lock(slots().lock);
    if (!slots().stopMeetingCompletion || slots().stopMeetingRecordId != recordId) return {};
    slots().stopMeetingRecordId.reset();
    return std::exchange(slots().stopMeetingCompletion, StopMeetingCompletion());
}

// Ties the waiting completion to the meeting whose report will answer it. With none waiting, the
// id is left alone, so no stale id can be picked up by a later completion.
void MeetingBridge::bindStopCompletion(const std::string& recordId) {
    std::lock_guard lock(slots().lock);
    if (slots().stopMeetingCompletion) slots().stopMeetingRecordId = recordId;
}

void MeetingBridge::setHistoryUploader(std::function<void()> uploader) { replaceSlot(&ClassSlots::historyUploader, std::move(uploader)); }

// The replaceable uploader is copied out first and runs without the lock; when none is set, the
// shared OSS uploader does the work.
void MeetingBridge::runHistoryUpload() {
    const auto uploader = readSlot(&ClassSlots::historyUploader);
    if (uploader) {
        uploader();
    } else {
        OSSUploader::sharedInstance().historyUpload();
    }
}

void MeetingBridge::setWallClock(std::function<double()> clock) { replaceSlot(&ClassSlots::wallClock, std::move(clock)); }

// Seconds since the epoch as a double, with the fraction kept.
double MeetingBridge::now() {
    const auto clock = readSlot(&ClassSlots::wallClock);
    if (clock) return clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- page events ----

void MeetingBridge::evtCloseApp(CloseAppCompletion completion) {
    // Stored before the event goes out, so that a quick sendSaveInfoFinish finds it. A completion
    // still waiting from an earlier call is dropped without being called.
    replaceSlot(&ClassSlots::closeAppCompletion, std::move(completion));
    push("{\"event\":\"closeApp\", \"data\": {}}", "JSBridgeImpl evtCloseApp end, resp: ");
}

// Asks the page to stop the meeting. Only a close-app stop keeps its completion for the meeting's
// report; with another reason, such as a pause time-out, the completion is called with false right
// after the event is sent. A completion left from an earlier call also gets false, whatever the
// new reason is.
void MeetingBridge::evtStopMeeting(STOP_REASON reason, StopMeetingCompletion completion) {
    StopMeetingCompletion earlier;
    StopMeetingCompletion dropped;
    {
        std::lock_guard lock(slots().lock);
        earlier = std::exchange(slots().stopMeetingCompletion, StopMeetingCompletion());
        // A new completion starts unbound: the old record id would let the earlier meeting's
        // report answer it.
        slots().stopMeetingRecordId.reset();
        if (reason == STOP_REASON::REASON_CLOSE_APP) {
            slots().stopMeetingCompletion = std::move(completion);
        } else {
            dropped = std::move(completion);
        }
    }
    push("{\"event\":\"stopMeeting\", \"data\": {\"reason\": " + std::to_string(reasonNumber(reason)) + "}}",
         "JSBridgeImpl stopMeeting end, resp: ");
    // Nobody will answer these any more: their callers learn it now instead of waiting.
    if (earlier) earlier(false, MeetingInfo{});
    // Called last and outside the lock, so a completion may start another stop or read the slots.
    if (dropped) dropped(false, MeetingInfo{});
}

void MeetingBridge::evtTips(const std::string& title, const std::string& subtitle) {
    push("{\"event\": \"tips\", \"data\": {\"title\": " + quoted(title) + ", \"subtitle\": " + quoted(subtitle) + "}}");
}

// Both callbacks are in place before the page hears the event, because its startMeeting request
// makes actionMeetingStart look them up. The callbacks they replace are dropped without being
// called.
void MeetingBridge::evtStartMeeting(START_REASON reason, StartMeetingCallback startCallback, MeetingReadyCallback readyCallback) {
    StartMeetingCallback oldStart;
    MeetingReadyCallback oldReady;
    {
        std::lock_guard lock(slots().lock);
        oldStart = std::exchange(slots().startMeetingCallback, std::move(startCallback));
        oldReady = std::exchange(slots().meetingReadyCallback, std::move(readyCallback));
    }
    // Releases the replaced callbacks, and what they captured, now that the lock is gone and
    // before the page is told.
    oldStart = nullptr;
    oldReady = nullptr;
    push("{\"event\":\"startMeeting\", \"data\": {\"reason\": " + std::to_string(static_cast<std::int64_t>(reason)) + "}}",
         "JSBridgeImpl evtStartMeeting end, resp: ");
}

void MeetingBridge::evtPauseMeeting(PAUSE_REASON reason) {
    push("{\"event\":\"pauseMeeting\", \"data\": {\"reason\": " + std::to_string(reasonNumber(reason)) + "}}",
         "JSBridgeImpl evtPauseMeeting end, resp: ");
}

void MeetingBridge::evtResumeMeeting(PAUSE_REASON reason) {
    push("{\"event\":\"resumeMeeting\", \"data\": {\"reason\": " + std::to_string(reasonNumber(reason)) + "}}",
         "JSBridgeImpl evtResumeMeeting end, resp: ");
}

void MeetingBridge::evtMediaDeviceChanged() { push("{\"event\": \"mediaDeviceChanged\"}"); }

void MeetingBridge::evtAsrText(const OtResult& result) { pushResultLine("asrtext", result); }

void MeetingBridge::evtTranslate(const OtResult& result, const std::string&) { pushResultLine("translate", result); }

void MeetingBridge::evtShowFloatWindow(bool show, bool translateOn) {
    push(std::string("{\"event\":\"showFloatWindow\", \"data\": {\"show\": ") + boolText(show) + ", \"translateOn\": " +
             boolText(translateOn) + "}}",
         "JSBridgeImpl showFloatWindow end, resp: ");
}

void MeetingBridge::evtUpdateDocumentList() { push("{\"event\": \"updateDocumentList\"}"); }

void MeetingBridge::evtNetwork(bool reachable) {
    push(std::string("{\"event\": \"network\", \"data\": {\"state\": \"") + (reachable ? "connect" : "disconnect") + "\"}}");
}

void MeetingBridge::evtDataStatistics() { push("{\"event\": \"dataStatistics\"}"); }

// Sends the meeting clock in whole seconds. This event repeats often, so it skips push, logs at
// most once per SYNC_TIME_LOG_INTERVAL and ignores the page's answer. A time that cannot be made a
// whole number is not sent at all.
void MeetingBridge::evtSyncTime(double time) {
    const auto seconds = NumConv::intValue(time);
    if (!seconds) {
        NvLog::w("JSBridgeImpl syncTime: the time has no whole-number form; not sent");
        return;
    }
    const bool isRecording = NvMeetingKit::getInstance().getMeetingState() == MeetingState::RUNNING;
    const std::string text = std::string("{\"event\": \"syncTime\", \"data\": {\"isRecording\": ") + boolText(isRecording) +
                             ", \"time\": " + std::to_string(*seconds) + "}}";
    // Read before locking, since a replaced clock is outside code and should not run while mLock
    // is held.
    const double current = now();
    bool log = false;
    {
        std::lock_guard lock(mLock);
        // The test and the new timestamp share one lock; using the getter and setter instead would
        // let two threads both pass and log the same interval.
        if (current - mFields->mPrintEvtTimestamp.value_or(0.0) >= SYNC_TIME_LOG_INTERVAL) {
            mFields->mPrintEvtTimestamp = current;
            log = true;
        }
    }
    if (log) NvLog::i("JSBridgeImpl setEvent: " + text);
    deliver(text, nullptr);
}

// ---- queries ----

bool MeetingBridge::isTranslateMeeting() { return NvMeetingKit::getInstance().meetingType.load() == NvMeetingType::TRANSLATE; }

// An empty text stands both for no registered bridge and for no current meeting.
std::string MeetingBridge::getRecordId() {
    const auto bridge = instance();
    if (!bridge) return {};
    return bridge->recordId().value_or(std::string());
}

// ---- finish report ----

std::string MeetingBridge::headersForLog(const NvHttpHeaders& headers) { return FinishReportQueue::headersForLog(headers); }

// This and the calls below pass straight to the report queue, so retries and the stop's answer are
// tracked in one place.
void MeetingBridge::finishMeeting(bool isHistory) { mReports->finishMeeting(isHistory); }

void MeetingBridge::sendFinishRequest(const MeetingInfo& info, bool isHistory) { mReports->sendFinishRequest(info, isHistory); }

void MeetingBridge::postFinishMeeting(const MeetingInfo& info, const FinishMeetingModel& parameters, const NvHttpHeaders& headers,
                                      int retryCount, bool isHistory) {
    mReports->postFinishMeeting(info, parameters, headers, retryCount, isHistory);
}

bool MeetingBridge::checkHasNoUploadHistory() { return mReports->checkHasNoUploadHistory(); }
