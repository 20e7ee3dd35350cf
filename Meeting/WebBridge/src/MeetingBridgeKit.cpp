// The meeting bridge as the speech kit's delegate, its reconnect-offset provider and an application
// life-cycle listener.
#include <mutex>

#include "Model/util/AppUtils.h"
#include "Model/cloud/EnvConfig.h"
#include "Model/util/TovGCDTimerTool.h"
#include "Model/store/TovMeetingInfoManager.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCommonLib/AppLifeCircle.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvDevice/DeviceInfo.h"
#include "NvMeetingKit/AsrResult.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvMeetingKit/NvMeetingKitDelegate.h"
#include "Subtitle/FloatWindowManager.h"
#include "WebBridge/DataStatisticsBridge.h"
#include "WebBridge/MeetingBridge.h"
#include "WebBridge/MonitorBridge.h"

namespace {

// One writer at a time into the auto-test file (the kit's threads deliver results).
std::mutex& autoTestFileLock() {
    // The mutex is built on the first call, and the language makes that first call safe from
    // several threads at once. Each caller gets the same object.
    static std::mutex lock;
    return lock;
}

// Forwards the kit's and the life cycle's calls to the registered meeting bridge. The kit and the
// life cycle hold their delegates weakly; the process keeps this one.
class Listener final : public NvMeetingKitDelegate, public ReconnectDelegate, public AppLifeCircleDelegate {
public:
    // The bridge is looked up on each call instead of being stored, so this object can exist
    // before the bridge does. While no bridge is registered the event is dropped.
    void onMeetingStopWithRoute(std::int64_t route) override {
        if (auto b = MeetingBridge::instance()) b->onMeetingStop(route);
    }
    // The session travels with the route so that the bridge can tell a late stop from the end of
    // the meeting it currently holds.
    void onMeetingStopOfSession(std::int64_t route, std::uint64_t session) override {
        if (auto b = MeetingBridge::instance()) b->onMeetingStop(route, session);
    }
    void onMeetingStart() override {
        if (auto b = MeetingBridge::instance()) b->onKitMeetingStart();
    }
    void onMeetingStateChangeFrom(MeetingState from, MeetingState to, RECORDER_STATE_CHANGE_REASON reason) override {
        if (auto b = MeetingBridge::instance()) b->onMeetingStateChange(from, to, reason);
    }
    void onMeetingDurationUpdateWithDuration(std::int64_t duration) override {
        if (auto b = MeetingBridge::instance()) b->onMeetingDurationUpdate(duration);
    }
    void onConnectWithRoute(std::int64_t route, std::int64_t retryCount, NvWebSocketType type) override {
        if (auto b = MeetingBridge::instance()) b->onConnect(route, retryCount, type);
    }
    void onDisConnectWithRoute(std::int64_t route, NvWebSocketType type) override {
        if (auto b = MeetingBridge::instance()) b->onDisConnect(route, type);
    }
    void onReadyWithRetryCount(std::int64_t retryCount) override {
        if (auto b = MeetingBridge::instance()) b->onReady(retryCount);
    }
    // What arrives here as a route is what the bridge's onError takes as its code and compares
    // with one specific error number.
    void onErrorWithRoute(std::int64_t route, const std::string& msg) override {
        if (auto b = MeetingBridge::instance()) b->onError(route, msg);
    }
    void onReconnectFailedWithRoute(std::int64_t route) override {
        if (auto b = MeetingBridge::instance()) b->onReconnectFailed(route);
    }
    void onPackSendReportWithTotal(std::int32_t total, std::int32_t noSend) override {
        NvLog::i("JSBridgeImpl onPackSendReport:" + std::to_string(total) + ", PackNoSend:" + std::to_string(noSend));
    }
    // Goes to a static function, so a reconnect request is answered even when no bridge is
    // registered.
    void requestReConnOffsetInfo(const Callback& callback) override { MeetingBridge::requestReConnOffsetInfo(callback); }
    void onApplicationActive(bool isActive) override {
        if (auto b = MeetingBridge::instance()) b->onApplicationActive(isActive);
    }
    void onApplicationWillTerminate() override {
        if (auto b = MeetingBridge::instance()) b->onApplicationWillTerminate();
    }
};

// The pointer to the shared_ptr is never deleted, so the listener is not torn down with the other
// statics at exit, when a kit thread might still call it. It is the strong reference that keeps
// the weakly held delegate alive.
std::shared_ptr<Listener> listener() {
    static std::shared_ptr<Listener>* kept = new std::shared_ptr<Listener>(std::make_shared<Listener>());
    return *kept;
}

}  // namespace

// Both registrations pass the same object, so kit events and life-cycle events reach the bridge
// through one listener.
void MeetingBridge::attachListeners() {
    NvMeetingKit::getInstance().registerDelegate(listener());
    AppLifeCircle::getInstance().registerDelegate(listener());
}

void MeetingBridge::attachReconnectProvider() { NvMeetingKit::getInstance().setReconnectDelegate(listener()); }

// Runs a report on the work queue, in turn with the other work there. The weak capture means that
// a bridge destroyed before its turn drops the report instead of being kept alive by it.
void MeetingBridge::onReportQueue(std::function<void(MeetingBridge&)> report) {
    auto queue = optQueue();
    if (!queue) {
        // With no queue the report runs at once on the caller's thread and is done before this
        // returns, so callers must not count on a thread switch.
        report(*this);
        return;
    }
    // This needs a bridge owned by a shared_ptr. Otherwise the weak pointer is empty and the
    // queued report does nothing.
    std::weak_ptr<MeetingBridge> weak = weak_from_this();
    queue->dispatch_async([weak, report = std::move(report)] {
        if (auto self = weak.lock()) report(*self);
    });
}

// Only route 0 ends the meeting; a stop on another route is just logged. There is no session to
// compare here, so the stop is applied to whatever meeting is stored.
void MeetingBridge::onMeetingStop(std::int64_t route) {
    NvLog::i("JSBridgeImpl onMeetingStop, route:" + std::to_string(route));
    if (route == 0) onReportQueue([](MeetingBridge& self) { self.finishMeeting(false); });
}

void MeetingBridge::onMeetingStop(std::int64_t route, std::uint64_t session) {
    NvLog::i("JSBridgeImpl onMeetingStop, route:" + std::to_string(route));
    if (route != 0) return;
    onReportQueue([session](MeetingBridge& self) {
        // Compared when the task runs, not when the stop arrives, so a start handled in between is
        // noticed. With session 8 stored, a stop for 7 is ignored; an empty stored session matches
        // no stop either.
        if (self.kitSession() != std::optional<std::uint64_t>(session)) {
            // A start since the stop has reported the stopped meeting as left over and stored its own.
            NvLog::w("JSBridgeImpl onMeetingStop: the end of an earlier meeting; the stored meeting is not it");
            return;
        }
        // Cleared before finishing, so a second stop for the same session finds no match and the
        // meeting is not finished twice.
        self.setKitSession(std::nullopt);
        self.finishMeeting(false);
    });
}

void MeetingBridge::onKitMeetingStart() {
    NvLog::i("JSBridgeImpl onMeetingStart");
    // Sets the mark from which the next connect's cost is measured.
    setWssMonitorInterval(now());
}

void MeetingBridge::onConnect(std::int64_t route, std::int64_t retryCount, NvWebSocketType type) {
    // Sockets of type OT are left out before any state changes, so they affect neither the
    // connected flag nor the timing mark.
    if (type == NvWebSocketType::OT) return;
    NvLog::i("JSBridgeImpl onConnect, route:" + std::to_string(route));
    if (route != 0) return;
    // onDisConnect acts only while this flag is set.
    setIsAsrWebsocketConnect(true);
    // Each stage is timed from the previous mark, which is then moved. With a start at 100.0, a
    // connect at 100.4 costs 0.4, and a ready at 100.9 costs 0.5, not 0.9.
    const double cost = now() - wssMonitorInterval();
    MonitorBridge::evtAsrswConnect(getRecordId(), cost, retryCount == 0);
    // A retry yields two reports: the connect, marked as not the first, and this one with the
    // count. A retryCount of 0 yields only the connect.
    if (retryCount > 0) MonitorBridge::evtAsrswReconnect(getRecordId(), retryCount);
    setWssMonitorInterval(now());
}

void MeetingBridge::onReady(std::int64_t retryCount) {
    NvLog::i("JSBridgeImpl onReady");
    // Called before the clock is read, so time spent inside the callback counts towards the ready
    // cost.
    if (auto ready = meetingReadyCallback()) ready();
    const double cost = now() - wssMonitorInterval();
    MonitorBridge::evtAsrswReady(getRecordId(), cost, retryCount == 0);
    setWssMonitorInterval(now());
}

void MeetingBridge::onDisConnect(std::int64_t route, NvWebSocketType type) {
    // The flag check lets through one disconnect per connect, so repeated disconnects send the
    // page a single event.
    if (type == NvWebSocketType::OT || route != 0 || !isAsrWebsocketConnect()) return;
    setIsAsrWebsocketConnect(false);
    const std::string text = "{\"event\": \"asr_disconnect\"}";
    NvLog::i("JSBridgeImpl onDisConnect, route:" + std::to_string(route) + ", " + text);
    if (auto page = jsBridge()) page->callHandler("setEvent", text);
    // The next connect's cost then measures how long the socket was down.
    setWssMonitorInterval(now());
}

void MeetingBridge::onMeetingDurationUpdate(std::int64_t duration) {
    auto queue = optQueue();
    // Unlike onReportQueue, an update without a queue is dropped, not run inline.
    if (!queue) return;
    std::weak_ptr<MeetingBridge> weak = weak_from_this();
    queue->dispatch_async([weak, duration] {
        auto self = weak.lock();
        if (!self) return;
        // Saved before the five-second check below, so the stored duration keeps up even while the
        // rest is held back. Zero and negative values are not saved.
        if (duration > 0) TovMeetingInfoManager::saveMeetingDuration(duration);
        const double t = now();
        // After a stop attempt at 1000.0, updates before 1005.0 end here, without a time sync or
        // another attempt. The first update after that may try again.
        if (t - self->meetingMaxTimeInterval() < 5.0) {
            NvLog::w("JSBridgeImpl ingore repeat MAX_DURATION.");
            return;
        }
        if (duration < MEETING_MAX_DURATION) {
            // Integer division drops the remainder: 61999 is sent as 61.
            self->evtSyncTime(static_cast<double>(duration / 1000));
            return;
        }
        // Must be read before the mark is set on the next line, or it would always be false.
        const bool first = self->meetingMaxTimeInterval() == 0;
        self->setMeetingMaxTimeInterval(t);
        NvLog::i("JSBridgeImpl MAX_DURATION, try stop meeting!!!");
        evtStopMeeting(STOP_REASON::REASON_MAX_DURATION, [](bool, const MeetingInfo&) {});
        // Later attempts repeat the stop request but do not schedule the grace again.
        if (first) self->scheduleStopGrace();
    });
}

void MeetingBridge::onMeetingStateChange(MeetingState from, MeetingState to, RECORDER_STATE_CHANGE_REASON reason) {
    NvLog::i("JSBridgeImpl onMeetingStateChange:" + std::to_string(static_cast<int>(from)) + " -> " +
             std::to_string(static_cast<int>(to)) + ", reason:" + std::to_string(static_cast<int>(reason)));
    // Changes for other reasons are logged and go no further.
    if (reason != RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT) return;
    if (from == MeetingState::PAUSE && to == MeetingState::RUNNING) {
        // Resumed without the page: the pause's time-out ends here as it does for the page's resume.
        TovGCDTimerTool::shared().cancelTimer(PAUSE_TIMER_NAME);
        pauseCount = 0;
        evtResumeMeeting(PAUSE_REASON::REASON_DEVICE_DISCONN_PAUSE);
    } else if (from == MeetingState::RUNNING && to == MeetingState::PAUSE) {
        evtPauseMeeting(PAUSE_REASON::REASON_DEVICE_DISCONN_PAUSE);
    }
}

void MeetingBridge::onError(std::int64_t code, const std::string& msg) {
    const auto services = MeetingBridge::services();
    // A missing meetingState service counts as not running.
    const bool running = services.meetingState && services.meetingState() == MeetingState::RUNNING;
    if (code != 201725 || !running) return;
    NvLog::i("JSBridgeImpl websocket error route:" + std::to_string(code) + " msg:" + msg + " meeting is running" + "true");
    evtStopMeeting(STOP_REASON::REASON_PAUSE_TIMEOUT, [](bool, const MeetingInfo&) {});
}

void MeetingBridge::onReconnectFailed(std::int64_t) {
    NvLog::i("JSBridgeImpl onReconnectFailed");
    // Asks for the stop whatever the route or the meeting state, and ignores the outcome.
    evtStopMeeting(STOP_REASON::REASON_NETWORK_ERROR, [](bool, const MeetingInfo&) {});
}

void MeetingBridge::requestReConnOffsetInfo(const ReconnectDelegate::Callback& callback) {
    if (!callback) return;
    // The values are read afresh for each request, and the callback is invoked before this
    // returns.
    callback("https://" + EnvConfig::getHostUrl() + "/asr/getRecordVoiceStatisticsInfo", TovUserInfoManager::getUserToken(),
             AppUtils::getVersionCode());
}

void MeetingBridge::onApplicationActive(bool isActive) {
    const auto services = MeetingBridge::services();
    const bool running = services.meetingState && services.meetingState() == MeetingState::RUNNING;
    if (!isActive || !running) return;
    const std::int64_t duration = services.meetingDuration ? services.meetingDuration() : 0;
    NvLog::i("JSBridgeImpl onApplicationActive, isActive:true, isMeeting:true");
    // Floating-point division keeps the fraction, then half a second is taken off: 90700 is sent
    // as 90.2.
    evtSyncTime(static_cast<double>(duration) / 1000.0 - 0.5);
}

void MeetingBridge::onDeviceStateChange(DEVICE_STATE state) {
    const char* name = state == DEVICE_STATE::DISCONNECTED ? "DISCONNECTED" : state == DEVICE_STATE::CONNECTED ? "CONNECTED" : "NONE";
    const auto services = MeetingBridge::services();
    // Without the service the state counts as IDLE, so the device event is not sent. A paused
    // meeting still passes.
    const MeetingState meeting = services.meetingState ? services.meetingState() : MeetingState::IDLE;
    if (meeting == MeetingState::IDLE) {
        NvLog::w(std::string("JSBridgeImpl onDeviceStateChange: ") + name + ", but not in the meeting!!!");
        return;
    }
    const std::string text = state == DEVICE_STATE::DISCONNECTED ? "{\"event\": \"dev_disconnect\"}" : "{\"event\": \"dev_connect\"}";
    NvLog::i(std::string("JSBridgeImpl onDeviceStateChange: ") + name + " => " + text);
    if (auto page = jsBridge()) page->callHandler("setEvent", text);
}

void MeetingBridge::writeAutoTestResult(const std::shared_ptr<AsrResult>& result) {
    const auto services = MeetingBridge::services();
    if (!services.isAutoTestMode || !services.isAutoTestMode()) return;
    if (!result || !result->data || !result->data->text) return;
    const auto file = autoTestFileHandle();
    if (!file || !file->is_open()) return;
    const auto json = result->toJSONString();
    // Held across the seek, the write and the flush, so records from two threads cannot
    // interleave. The JSON is built beforehand to keep the lock short.
    std::lock_guard lock(autoTestFileLock());
    file->seekp(0, std::ios::end);
    if (json) *file << *json;
    *file << ",\n";
    file->flush();
}

void MeetingBridge::onApplicationWillTerminate() {
    NvLog::i("JSBridgeImpl onApplicationWillTerminate");
    // The ended meeting's report runs on the work queue and stores the meeting's row: it is written
    // before the process ends.
    if (auto queue = optQueue()) queue->dispatch_sync([] {});
    const auto services = MeetingBridge::services();
    // Comes after the wait on the queue, so the engine still exists while that wait lasts.
    if (services.destroyEngine) services.destroyEngine();
}

namespace {

// The floating window's page events and statistics, sent through the meeting bridge.
class FloatWindowEvents final : public FloatWindowDelegate {
public:
    void evtAsrText(const std::shared_ptr<OtResult>& result) override {
        // The bridge takes a reference, so a null result is dropped here.
        if (result) MeetingBridge::evtAsrText(*result);
    }
    void evtTranslate(const std::shared_ptr<OtResult>& result, const std::string& line) override {
        if (result) MeetingBridge::evtTranslate(*result, line);
    }
    void evtShowFloatWindow(bool show, bool translateOn) override { MeetingBridge::evtShowFloatWindow(show, translateOn); }
    // The record id is read at the moment of the switch, so the statistic belongs to the record
    // current at that time.
    void sendScreenSwitch(bool full) override { DataStatisticsBridge::sendScreenSwitch(full, MeetingBridge::getRecordId()); }
    void sendTranslateSwitch(bool on) override { DataStatisticsBridge::sendTranslateSwitch(on, MeetingBridge::getRecordId()); }
};

}  // namespace

// Each call returns the same object, which is never deleted, so a holder of a weak reference keeps
// a live target.
std::shared_ptr<FloatWindowDelegate> MeetingBridge::floatWindowEvents() {
    static std::shared_ptr<FloatWindowDelegate>* kept = new std::shared_ptr<FloatWindowDelegate>(std::make_shared<FloatWindowEvents>());
    return *kept;
}
