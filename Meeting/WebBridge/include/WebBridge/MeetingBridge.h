#pragma once
// The page bridge through which the web UI page runs meetings: its fields and class-wide slots, the
// meeting events pushed to the page, and the finish report of each ended meeting.
//
// Threads: fields and class-wide slots are read and written from the main thread, the bridge's work
// queue, timer queues and the speech kit's threads; each access takes one lock held only for that
// access (never across a call into the page, the kit, the network or a callback).
//
// The finish report of each ended meeting goes through the bridge's FinishReportQueue (its rows,
// rounds and retry timer are described there). The page's waiting "stopMeeting" answer and the close
// flow's stop completion belong to the meeting being stopped and are answered once, by the outcome of
// that meeting's own report.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Model/cloud/FinishMeetingModel.h"
#include "Model/cloud/HttpRequest.h"
#include "Model/store/MeetingHistoryDB.h"
#include "NvPlatformNet/NvHttpHeaders.h"
#include "NvMeetingKit/NvMeetingKitDelegate.h"
#include "NvMeetingKit/NvMeetingKitTypes.h"
#include "WebBridge/FinishReportQueue.h"
#include "WebBridge/IBridge.h"
#include "WebBridge/MeetingServices.h"
#include "WebBridge/WebBridgeExport.h"

class AsrResult;
class LmGCDQueue;
enum class DEVICE_STATE;
class FloatWindowDelegate;
class OtResult;

// The page's "setMute" request: which input ("mic") and whether to mute.
enum class MuteDevice { MIC };
struct MEETINGWEBBRIDGE_EXPORT MuteSet {
    std::optional<MuteDevice> source;
    std::optional<bool> data;
    // Keys absent or of another type leave the field empty.
    static MuteSet fromJson(const nlohmann::json& data);
};

class MEETINGWEBBRIDGE_EXPORT MeetingBridge : public IBridge, public std::enable_shared_from_this<MeetingBridge> {
public:
    using Respond = NvJSBridge::Respond;
    using CloseAppCompletion = std::function<void(bool)>;
    using StopMeetingCompletion = std::function<void(bool success, const MeetingInfo& report)>;
    using StartMeetingCallback = std::function<void(bool started, const std::string& recordId, const std::string& objectId)>;
    using MeetingReadyCallback = std::function<void()>;

    // The numbers the page sees in "reason": 1, 2, 3, 5, 7.
    enum class STOP_REASON { REASON_USER_STOP, REASON_MAX_DURATION, REASON_NETWORK_ERROR, REASON_CLOSE_APP, REASON_PAUSE_TIMEOUT };
    // 1 and 2.
    enum class PAUSE_REASON { REASON_USER_PAUSE, REASON_DEVICE_DISCONN_PAUSE };
    enum class START_REASON : std::int64_t { REASON_NORMAL = 0, REASON_HERON_KEY = 1 };
    static int reasonNumber(STOP_REASON reason);
    static int reasonNumber(PAUSE_REASON reason);
    static std::optional<START_REASON> startReasonFromRaw(std::int64_t raw);

    struct LanguagePair {
        std::string from;
        std::string to;
        bool operator==(const LanguagePair&) const = default;
    };

    static constexpr std::int64_t MEETING_MAX_DURATION = 16200000;
    static constexpr std::int64_t MEETING_ACCURATECONVERT_DURATION = 60000;
    static constexpr const char* PAUSE_QUEUE_NAME = "Tov_Pause_Queue";
    static constexpr std::int64_t MEETING_PAUSE_DURATION = 1800;
    static constexpr const char* PAUSE_TIMER_NAME = "Tov_Pause_Timer";
    static constexpr const char* FAILURE_QUEUE_NAME = FinishReportQueue::FAILURE_QUEUE_NAME;
    static constexpr const char* FAILURE_TIMER_NAME = FinishReportQueue::FAILURE_TIMER_NAME;
    static constexpr double FAILURE_TIMER_INTERVAL = FinishReportQueue::FAILURE_TIMER_INTERVAL;
    // The shortest gap between two logged "syncTime" pushes, in seconds.
    static constexpr double SYNC_TIME_LOG_INTERVAL = 10.0;

    MeetingBridge();
    ~MeetingBridge() override;

    // Keeps this bridge as `instance` and the JavaScript bridge as `jsBridge` (a later registration
    // replaces both). The bridge must be owned by a std::shared_ptr.
    void registerBridge(const std::shared_ptr<NvJSBridge>& bridge) override;

    // ---- fields (each access under the field lock) ----
    std::atomic<std::int64_t> pauseCount{0};
    std::shared_ptr<LmGCDQueue> optQueue() const;
    void setOptQueue(std::shared_ptr<LmGCDQueue> queue);
    std::shared_ptr<TovNetworkMonitor> reachability() const;
    void setReachability(std::shared_ptr<TovNetworkMonitor> monitor);
    bool isAsrWebsocketConnect() const;
    void setIsAsrWebsocketConnect(bool connected);
    double meetingMaxTimeInterval() const;
    void setMeetingMaxTimeInterval(double seconds);
    std::shared_ptr<std::ofstream> autoTestFileHandle() const;
    void setAutoTestFileHandle(std::shared_ptr<std::ofstream> file);
    double wssMonitorInterval() const;
    void setWssMonitorInterval(double seconds);
    std::optional<double> printEvtTimestamp() const;
    void setPrintEvtTimestamp(std::optional<double> seconds);
    std::optional<std::string> userId() const;
    void setUserId(std::optional<std::string> id);
    std::optional<std::string> mobile() const;
    void setMobile(std::optional<std::string> mobile);
    bool isFirstInit() const;
    void setIsFirstInit(bool first);
    std::optional<std::string> objectId() const;
    void setObjectId(std::optional<std::string> id);
    std::optional<std::string> recordId() const;
    void setRecordId(std::optional<std::string> id);
    std::optional<LanguagePair> translate() const;
    void setTranslate(std::optional<LanguagePair> pair);
    // The speech kit's session of the meeting whose info is stored: set when its start is accepted,
    // none from the saving of a newer meeting's info and once its end has been reported.
    std::optional<std::uint64_t> kitSession() const;
    void setKitSession(std::optional<std::uint64_t> session);
    // The page's waiting answer of its latest "stopMeeting". Setting it replaces the earlier one; the
    // next report of an ended meeting (finishMeeting with isHistory false) ties it to that meeting.
    Respond stopMeetingJSResponseCallback() const;
    void setStopMeetingJSResponseCallback(Respond callback);

    // ---- class-wide slots ----
    static std::shared_ptr<MeetingBridge> instance();
    static std::shared_ptr<NvJSBridge> jsBridge();
    static bool hasCloseAppCompletion();
    static bool hasStopMeetingCompletion();
    // Empties the slot; a completion taken out unanswered is told false.
    static void clearStopMeetingCompletion();
    static StartMeetingCallback startMeetingCallback();
    static MeetingReadyCallback meetingReadyCallback();
    // Calls the kept close completion with true and empties the slot; false when none was kept.
    static bool finishCloseApp();

    // ---- page events ----
    static void evtCloseApp(CloseAppCompletion completion);
    // Keeps the completion for REASON_CLOSE_APP; a completion it drops (the one kept before, or one
    // given with another reason) is called once with false.
    static void evtStopMeeting(STOP_REASON reason, StopMeetingCompletion completion);
    static void evtTips(const std::string& title, const std::string& subtitle);
    static void evtStartMeeting(START_REASON reason, StartMeetingCallback startCallback, MeetingReadyCallback readyCallback);
    static void evtPauseMeeting(PAUSE_REASON reason);
    static void evtResumeMeeting(PAUSE_REASON reason);
    static void evtMediaDeviceChanged();
    // The result's page line; a result with neither a final nor an interim text sends nothing.
    static void evtAsrText(const OtResult& result);
    static void evtTranslate(const OtResult& result, const std::string& translated);
    static void evtShowFloatWindow(bool show, bool translateOn);
    static void evtUpdateDocumentList();
    // "connect" or "disconnect".
    static void evtNetwork(bool reachable);
    static void evtDataStatistics();
    // Every call is pushed; at most one log line per SYNC_TIME_LOG_INTERVAL. The time goes out as
    // whole seconds; a time with no whole-number form is not pushed.
    void evtSyncTime(double time);

    // ---- queries ----
    static bool isTranslateMeeting();
    static std::string getRecordId();

    // ---- finish report (the bridge's FinishReportQueue) ----
    // Turns the stored meeting info into a pending row and sends its report.
    void finishMeeting(bool isHistory);
    void sendFinishRequest(const MeetingInfo& info, bool isHistory);
    void postFinishMeeting(const MeetingInfo& info, const FinishMeetingModel& parameters, const NvHttpHeaders& headers,
                           int retryCount, bool isHistory);
    // Starts a round with the oldest pending row: true when one was pending; false (and the retry
    // timer stopped) when the table is empty.
    bool checkHasNoUploadHistory();

    // The leftover-recording upload run when no report is pending (the object-storage uploader by
    // default).
    static void setHistoryUploader(std::function<void()> uploader);
    // Seconds since 1970 (the system clock by default).
    static void setWallClock(std::function<double()> clock);
    static double now();

    // ---- page handlers, actions and the kit's callbacks ----
    enum class NvLanguageType : std::int32_t { ZH = 0, EN = 1 };
    static NvLanguageType getCurrentLanguage();
    static std::pair<std::string, std::string> getLanguagePair();
    // What the bridge drives besides the page, handed over by the application before its bridges
    // are connected (tests hand their own); until then nothing is driven.
    static void setServices(MeetingServices services);
    static MeetingServices services();
    // Switches between the two test or the two production deployments and closes the application;
    // a failed switch is logged and the application stays open.
    static void toggleEnv();

    void actionSaveUserInfo(const nlohmann::json& data);
    void firstLoginSuccess();
    void actionShowFloatWindow(bool show, const Respond& callback);
    void actionMeetingStart(const nlohmann::json& data, const Respond& callback);
    void actionGetMeetingState(const Respond& callback);
    void actionMeetingStop(const Respond& callback);
    void actionPauseMeeting(const Respond& callback);
    void actionResumeMeeting(const Respond& callback);
    void actionSendScreenInfo(const nlohmann::json& data, const Respond& callback);
    void actionGetScreenInfo(const Respond& callback);
    void actionLogout();
    // One second of a pause; past the limit the page is asked to stop.
    void pauseTick();

    void onMeetingStop(std::int64_t route);
    // The end of the kit's session with that number: the meeting whose report it starts, unless a
    // newer meeting was saved since (that start reported the stopped one as left over).
    void onMeetingStop(std::int64_t route, std::uint64_t session);
    void onKitMeetingStart();
    void onConnect(std::int64_t route, std::int64_t retryCount, NvWebSocketType type);
    void onReady(std::int64_t retryCount);
    void onDisConnect(std::int64_t route, NvWebSocketType type);
    void onMeetingDurationUpdate(std::int64_t duration);
    void onMeetingStateChange(MeetingState from, MeetingState to, RECORDER_STATE_CHANGE_REASON reason);
    void onError(std::int64_t code, const std::string& msg);
    void onReconnectFailed(std::int64_t route);
    static void requestReConnOffsetInfo(const ReconnectDelegate::Callback& callback);
    void onApplicationActive(bool isActive);
    void onApplicationWillTerminate();
    // During a meeting (running or paused) pushes "dev_disconnect" for a lost device and "dev_connect"
    // otherwise; outside a meeting only a warning is logged.
    void onDeviceStateChange(DEVICE_STATE state);
    // In auto-test mode, appends a result that has a text to the auto-test file: its JSON text, ","
    // and a line feed.
    void writeAutoTestResult(const std::shared_ptr<AsrResult>& result);
    // The floating subtitle window's observer that turns its events into page events and statistics
    // (the program registers it with the window's controller).
    static std::shared_ptr<FloatWindowDelegate> floatWindowEvents();

    // The header text as logged: the auth token's value masked.
    static std::string headersForLog(const NvHttpHeaders& headers);

private:
    void registerHandlers(const std::shared_ptr<NvJSBridge>& bridge);
    void attachListeners();
    void attachReconnectProvider();
    void scheduleStopGrace();
    static void cancelStopGrace();
    void watchReachability();
    // Whether the meeting of the last accepted stop is still ending: the engine's stop, the speech
    // session's end or the report that answers the stop.
    bool stopStillFinishing(const MeetingServices& services) const;
    // The page's start, put off (and run again on the work queue) while the last accepted stop is still
    // finishing, until the deadline; then begun, or refused when the stop did not finish in time.
    void beginMeetingStart(const nlohmann::json& data, const Respond& callback,
                           std::chrono::steady_clock::time_point stopDeadline, bool waited);
    struct Fields;
    template <class T>
    T read(T Fields::*member) const;
    template <class T>
    void write(T Fields::*member, T value);

    static FinishReportQueue::StopCompletion takeStopCompletion(const std::string& recordId);
    static void bindStopCompletion(const std::string& recordId);
    static void runHistoryUpload();
    // Runs a report of the stored meeting or of the pending rows on the work queue (at once before the
    // handlers' registration made it). Every such report runs there, one after the other: the stored
    // meeting is reported once, and a newer meeting is never taken for it.
    void onReportQueue(std::function<void(MeetingBridge&)> report);

    mutable std::mutex mLock;
    // A stop the engine accepted whose meeting has not yet ended and answered the stop; the next
    // start waits for it.
    std::atomic<bool> mStopFinishing{false};
    std::unique_ptr<Fields> mFields;
    const std::shared_ptr<FinishReportQueue> mReports;
};
