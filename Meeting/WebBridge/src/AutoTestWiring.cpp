/*
 * Lets the automatic tests run a meeting and the page's player through the same class-wide senders
 * of the meeting and detail bridges. Each hook turns one test command into one such call and hands
 * on the test's callback, so results come back when the bridges report them. No hook refers to
 * this function's arguments, so the hooks can outlive the call.
 */
#include "WebBridge/AutoTestWiring.h"

#include "AutoTest/AutoTestCommander.h"
#include "AutoTest/AutoTestManager.h"
#include "AutoTest/AutoTestSocketServer.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "WebBridge/DetailBridge.h"
#include "WebBridge/MeetingBridge.h"

void connectAutoTest(AutoTestManager& manager, std::function<void(const std::string&)> toast) {
    AutoTestCommander::Hooks hooks;
    hooks.startMeeting = [](AutoTestCommander::StartCallback onStart, AutoTestCommander::ReadyCallback onReady) {
        // The record id is read when the ready callback runs, not when the start is asked for.
        MeetingBridge::evtStartMeeting(MeetingBridge::START_REASON::REASON_HERON_KEY, std::move(onStart),
                                       [onReady] { onReady(MeetingBridge::getRecordId()); });
    };
    hooks.pauseMeeting = [] { MeetingBridge::evtPauseMeeting(MeetingBridge::PAUSE_REASON::REASON_USER_PAUSE); };
    hooks.resumeMeeting = [] { MeetingBridge::evtResumeMeeting(MeetingBridge::PAUSE_REASON::REASON_USER_PAUSE); };
    hooks.stopMeeting = [](AutoTestCommander::StopCompletion done) {
        // Without a meeting there is nothing whose report could answer the stop: it is answered now.
        if (NvMeetingKit::getInstance().getMeetingState() == MeetingState::IDLE) {
            done(false, std::nullopt);
            return;
        }
        // Read before the stop is asked for, so the report can be compared with the meeting that
        // was running then. With "a" here, a report for "b" answers false without a meeting; with
        // an empty id the comparison is skipped and the report is passed on as it comes.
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
    hooks.playerPause = [](AutoTestCommander::StatusCallback status) { DetailBridge::evtPlayerPause(status); };
    hooks.playerPlay = [](AutoTestCommander::StatusCallback status) { DetailBridge::evtPlayerPlay(status); };
    hooks.playerSeekTo = [](std::int64_t time, AutoTestCommander::StatusCallback status) { DetailBridge::evtPlayerSeekTo(time, status); };
    manager.server().commander().setHooks(std::move(hooks));
    manager.setToastPresenter(std::move(toast), [] {});
}
