#include "WebBridge/AutoTestWiring.h"

#include "AutoTest/AutoTestCommander.h"
#include "AutoTest/AutoTestManager.h"
#include "AutoTest/AutoTestSocketServer.h"
#include "WebBridge/DetailBridge.h"
#include "WebBridge/MeetingBridge.h"

void connectAutoTest(AutoTestManager& manager, std::function<void(const std::string&)> toast) {
    AutoTestCommander::Hooks hooks;
    hooks.startMeeting = [](AutoTestCommander::StartCallback onStart, AutoTestCommander::ReadyCallback onReady) {
        MeetingBridge::evtStartMeeting(MeetingBridge::START_REASON::REASON_HERON_KEY, std::move(onStart),
                                       [onReady] { onReady(MeetingBridge::getRecordId()); });
    };
    hooks.pauseMeeting = [] { MeetingBridge::evtPauseMeeting(MeetingBridge::PAUSE_REASON::REASON_USER_PAUSE); };
    hooks.resumeMeeting = [] { MeetingBridge::evtResumeMeeting(MeetingBridge::PAUSE_REASON::REASON_USER_PAUSE); };
    hooks.stopMeeting = [](AutoTestCommander::StopCompletion done) {
        MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_CLOSE_APP,
                                      [done](bool success, const MeetingInfo& meeting) { done(success, meeting); });
    };
    hooks.playerPause = [](AutoTestCommander::StatusCallback status) { DetailBridge::evtPlayerPause(status); };
    hooks.playerPlay = [](AutoTestCommander::StatusCallback status) { DetailBridge::evtPlayerPlay(status); };
    hooks.playerSeekTo = [](std::int64_t time, AutoTestCommander::StatusCallback status) { DetailBridge::evtPlayerSeekTo(time, status); };
    manager.server().commander().setHooks(std::move(hooks));
    manager.setToastPresenter(std::move(toast), [] {});
}
