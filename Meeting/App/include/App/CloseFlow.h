#pragma once
// The orderly end of the process: tell the page the application closes, ask it to stop a running
// meeting when the back end answers, and terminate when the stop is done, after a time limit, or
// at once. Everything runs on the main thread; the clock, the reachability probe and the page
// events come in through Environment so that tests can drive them.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "App/AppExport.h"
#include "NvMeetingKit/NvMeetingKitTypes.h"

class MEETINGAPP_EXPORT CloseFlow {
public:
    struct Environment {
        std::function<MeetingState()> meetingState;
        // Runs the task after the delay on the main thread.
        std::function<void(std::chrono::milliseconds, std::function<void()>)> schedule;
        // Answers once, on the main thread, whether the host can be reached; may never answer.
        std::function<void(const std::string& host, std::function<void(bool)>)> probeReachable;
        std::function<std::string()> hostUrl;
        std::function<void()> sendCloseApp;
        // "stopMeeting" with the close-application reason; the completion runs once the page is done.
        std::function<void(std::function<void()>)> sendStopMeeting;
        std::function<void()> terminate;
        // The main window's flow only. Clears the audio routing without waiting for it; the callback
        // runs on the main thread once the routing is cleared.
        std::function<void(std::function<void()> done)> clearAudioAggregate;
        std::function<void()> sendAppClose;
    };

    static constexpr std::chrono::milliseconds IDLE_DELAY{500};
    static constexpr std::chrono::milliseconds STOP_TIMEOUT{10000};
    // How long the reachability answer is awaited; no answer counts as unreachable.
    static constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};
    // How long the window's flow waits for the audio routing to be cleared before it goes on.
    static constexpr std::chrono::milliseconds CLEAR_TIMEOUT{10000};

    // The flow after the helper's close request or the close dialog's "Exit".
    static void runApplicationFlow(const Environment& env);
    // The flow after the page's environment switch: the audio routing first (the flow goes on once it
    // is cleared, or after CLEAR_TIMEOUT), and the app-close monitoring event when no meeting runs.
    static void runWindowFlow(const Environment& env);

    // The process's flows in the current environment; once one has started, later requests are
    // dropped (a flow cannot be cancelled and ends the process).
    static void closeApplication();
    static void closeApplicationFromWindow();
    // Asks the application to quit now. A modal dialog's own loop would hold the quit up: the open
    // dialogs are answered as cancelled, and none opens from then on. Main thread.
    static void endApplication();

    // The process's own: the speech kit, the meeting bridge, the main loop, GNetworkMonitor.
    static Environment system();
    static void setEnvironment(Environment env);
    static Environment environment();

private:
    static void run(const Environment& env, bool windowFlow);
};
