/*
 * Binds the meeting code and the automatic test commander to the application's real engine, panel,
 * device and bridge objects. systemMeetingServices returns a table of callables and
 * connectAutoTest installs a similar set of hooks, so the code behind them needs no direct
 * knowledge of those singletons. The singletons are looked up when a callable runs, not when the
 * table is built, so filling it starts no engine or panel. Several entries also adapt values on
 * the way, turning a missing device, manager or meeting into a plain answer.
 */
#include "App/MeetingWiring.h"

#include <gio/gio.h>

#include "AutoTest/AutoTestCommander.h"
#include "AutoTest/AutoTestManager.h"
#include "AutoTest/AutoTestSocketServer.h"
#include "Engine/NvMeetingManager.h"
#include "Model/util/AppUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvDevice/DeviceManager.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "Shell/InputSource.h"
#include "Subtitle/FloatWindowManager.h"
#include "WebBridge/DetailBridge.h"
#include "WebBridge/MeetingBridge.h"

namespace {

// A signal on the session bus, beside the application's other signals to the helper.
void announceLaunch() {
    // One error variable serves both calls: the emit is tried only when the bus was obtained, and
    // then the error is still null.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // The null destination makes this a broadcast, so it counts as sent whether or not anyone is
    // listening.
    if (!bus || !g_dbus_connection_emit_signal(bus, nullptr, AppUtils::HELPER_BUS_OBJECT_PATH, AppUtils::HELPER_BUS_INTERFACE,
                                               "MainApplicationDidLaunchNotification", nullptr, &error)) {
        NvLog::w(std::string("JSBridgeImpl the launch signal was not sent: ") + (error ? error->message : "no session bus"));
    } else {
        // Emitting only queues the signal; the flush blocks until it is written out, so it is not
        // lost if the process ends soon after.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    if (error) g_error_free(error);
    if (bus) g_object_unref(bus);
}

}  // namespace

MeetingServices systemMeetingServices(std::function<void()> closeApplication) {
    MeetingServices s;
    // The type is set before the engine starts, so the panel already knows the kind when the first
    // lines arrive. A start without a type leaves the panel's earlier setting in place.
    s.startEngine = [](const MeetingStartInfo& start) {
        // The panel shows the lines of the meeting's own kind.
        if (start.type) FloatWindowManager::getInstance()->setMeetingType(*start.type);
        return NvMeetingManager::shared().start(start);
    };
    s.stopEngine = [] { return NvMeetingManager::shared().stop(); };
    s.isStopping = [] { return NvMeetingManager::shared().meetingPhase() == NvMeetingManager::MeetingPhase::STOPPING; };
    s.pauseEngine = [](RECORDER_STATE_CHANGE_REASON reason) { return NvMeetingManager::shared().pause(reason); };
    s.resumeEngine = [](RECORDER_STATE_CHANGE_REASON reason) { return NvMeetingManager::shared().resume(reason); };
    s.destroyEngine = [] { NvMeetingManager::shared().destroy(); };
    s.isDeviceConnect = [] { return NvMeetingManager::shared().isDeviceConnect(); };
    // An empty string stands both for no current device and for a device without a model.
    s.deviceModel = [] {
        const auto device = NvMeetingManager::shared().getCurrentSupportDevice();
        return device && device->deviceModel ? *device->deviceModel : std::string();
    };
    // The list is turned back into text because the parser takes a string. A missing list is
    // passed on as nullopt, which keeps it distinct from an empty one.
    s.updateSupportDeviceList = [](const std::optional<nlohmann::json>& list) {
        NvMeetingManager::shared().updateSupportDeviceList(list ? supportDeviceListFromJson(list->dump()) : std::nullopt);
    };
    s.setSoftInMute = [](bool mute) { NvMeetingManager::shared().setIsSoftInMute(mute); };
    s.setPauseStateDisconnectDevice = [](std::function<void()> hook) {
        NvMeetingManager::shared().setPauseStateDisconnectDevice(std::move(hook));
    };
    s.meetingState = [] { return NvMeetingKit::getInstance().getMeetingState(); };
    s.meetingDuration = [] { return NvMeetingKit::getInstance().getMeetingDuration(); };
    s.showFloatWindow = [] { FloatWindowManager::getInstance()->start(); };
    s.hideFloatWindow = [] { FloatWindowManager::getInstance()->stop(); };
    s.switchScreenIndex = [](std::int64_t index) { FloatWindowManager::getInstance()->switchScreenIndex(index); };
    s.screenCount = [] { return FloatWindowManager::getInstance()->getScreenCount(); };
    s.screenIndex = [] { return FloatWindowManager::getInstance()->getScreenIndex(); };
    // The state is narrowed to eight bits, so callers must keep it within -128 to 127. Without a
    // device manager the call does nothing.
    s.syncLightState = [](int state) {
        if (auto manager = DeviceManager::sharedInst()) manager->syncLightState(static_cast<std::int8_t>(state), [] {});
    };
    // A missing device manager counts as not cascaded.
    s.isCascaded = [] {
        auto manager = DeviceManager::sharedInst();
        return manager && manager->isConnectMinorDevice();
    };
    s.hasMicrophone = [] { return InputSource::checkMicrophonePermission(); };
    s.announceLaunch = announceLaunch;
    // The caller chooses the way to close, so this table is not tied to either entry of CloseFlow.
    s.closeApplication = std::move(closeApplication);
    s.isAutoTestMode = [] { return AutoTestManager::shared().isAutoTestMode(); };
    return s;
}

void connectAutoTest(AutoTestManager& manager, std::function<void(const std::string&)> toast) {
    AutoTestCommander::Hooks hooks;
    hooks.startMeeting = [](AutoTestCommander::StartCallback onStart, AutoTestCommander::ReadyCallback onReady) {
        // The bridge's ready callback carries no record id, so the id is read at the moment it
        // fires, not when the start is requested.
        MeetingBridge::evtStartMeeting(MeetingBridge::START_REASON::REASON_HERON_KEY, std::move(onStart),
                                       [onReady] { onReady(MeetingBridge::getRecordId()); });
    };
    hooks.pauseMeeting = [] { MeetingBridge::evtPauseMeeting(MeetingBridge::PAUSE_REASON::REASON_USER_PAUSE); };
    hooks.resumeMeeting = [] { MeetingBridge::evtResumeMeeting(MeetingBridge::PAUSE_REASON::REASON_USER_PAUSE); };
    hooks.stopMeeting = [](AutoTestCommander::StopCompletion done) {
        // Without a meeting there is nothing whose report could answer the stop: it is answered now.
        if (NvMeetingKit::getInstance().getMeetingState() == MeetingState::IDLE) {
            // A false result with no meeting info is the answer both here and for a report that
            // belongs to another meeting.
            done(false, std::nullopt);
            return;
        }
        // Read before the request, so it names the meeting being stopped. With "A" held here, a
        // report for "B" is answered as a failure; an empty id cannot be compared, so then
        // whatever report arrives is accepted.
        const std::string recordId = MeetingBridge::getRecordId();
        MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_CLOSE_APP,
                                      [done, recordId](bool success, const MeetingInfo& meeting) {
                                          // Another meeting's report is never this stop's answer.
                                          if (!recordId.empty() && meeting.recordId != recordId) {
                                              done(false, std::nullopt);
                                          } else {
                                              done(success, meeting);
                                          }
                                      });
    };
    // The player hooks pass the commander's status callback on unchanged, whereas start and stop
    // wrap theirs to adapt the bridge's answer.
    hooks.playerPause = [](AutoTestCommander::StatusCallback status) { DetailBridge::evtPlayerPause(status); };
    hooks.playerPlay = [](AutoTestCommander::StatusCallback status) { DetailBridge::evtPlayerPlay(status); };
    hooks.playerSeekTo = [](std::int64_t time, AutoTestCommander::StatusCallback status) { DetailBridge::evtPlayerSeekTo(time, status); };
    manager.server().commander().setHooks(std::move(hooks));
    manager.setToastPresenter(std::move(toast), [] {});
}
