#include "App/CloseFlow.h"

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "Engine/NvMeetingManager.h"
#include "Model/cloud/EnvConfig.h"
#include "Model/util/TovHelperUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "Shell/AppDialogs.h"
#include "WebBridge/MeetingBridge.h"
#include "WebBridge/MonitorBridge.h"

namespace {

std::mutex gEnvLock;
std::unique_ptr<CloseFlow::Environment> gEnv;

// Ends the process once, whichever of the completion and the timers comes first.
struct Ending {
    std::function<void()> terminate;
    bool done = false;
    void end(const std::string& line) {
        if (done) return;
        done = true;
        NvLog::i(line);
        if (terminate) terminate();
    }
};

// One reachability read against GNetworkMonitor; answers false when the host is no address or the
// read ends in an error.
void probeWithMonitor(const std::string& host, std::function<void(bool)> answer) {
    GError* error = nullptr;
    GSocketConnectable* address = g_network_address_parse_uri(host.c_str(), 443, &error);
    if (!address) {
        g_clear_error(&error);
        address = g_network_address_parse(host.c_str(), 443, &error);
    }
    if (!address) {
        NvLog::w("MeetingWindow closeApplication, no address for the back-end host");
        g_clear_error(&error);
        answer(false);
        return;
    }
    auto* holder = new std::function<void(bool)>(std::move(answer));  // freed in the callback
    g_network_monitor_can_reach_async(
        g_network_monitor_get_default(), address, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
            GError* err = nullptr;
            const bool ok = g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(source), result, &err);
            g_clear_error(&err);
            (*done)(ok);
        },
        holder);
    g_object_unref(address);
}

}  // namespace

void CloseFlow::setEnvironment(Environment env) {
    std::lock_guard lock(gEnvLock);
    gEnv = std::make_unique<Environment>(std::move(env));
}

CloseFlow::Environment CloseFlow::environment() {
    {
        std::lock_guard lock(gEnvLock);
        if (gEnv) return *gEnv;
    }
    return system();
}

CloseFlow::Environment CloseFlow::system() {
    Environment env;
    env.meetingState = [] { return NvMeetingKit::getInstance().getMeetingState(); };
    env.schedule = [](std::chrono::milliseconds delay, std::function<void()> task) { MainQueue::postDelayed(delay, std::move(task)); };
    env.probeReachable = probeWithMonitor;
    env.hostUrl = [] { return EnvConfig::getHostUrl(); };
    env.sendCloseApp = [] { MeetingBridge::evtCloseApp([](bool) {}); };
    env.sendStopMeeting = [](std::function<void()> done) {
        MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_CLOSE_APP,
                                      [done](bool, const MeetingInfo&) { done(); });
    };
    // The application's quit runs "shutdown", where the meeting bridge destroys the engine (saving
    // the history row and the recording's end) before the main loop returns.
    env.terminate = [] { CloseFlow::endApplication(); };
    env.clearAudioAggregate = [](std::function<void()> done) {
        NvMeetingManager::shared().clearAudioAggregate("normalCloseApp", [done = std::move(done)] { MainQueue::post(done); });
    };
    env.sendAppClose = [] { MonitorBridge::evtUserAppClose(); };
    return env;
}

namespace {
std::atomic<bool> gClosing{false};
}  // namespace

void CloseFlow::endApplication() {
    TovHelperUtils::terminateApplication();
    // From the loop: the request may come from inside the toolkit's own handling (a lost display).
    MainQueue::post([] { AppDialogs::closeModalDialogs(); });
}

void CloseFlow::closeApplication() {
    if (gClosing.exchange(true)) {
        NvLog::i("MeetingWindow closeApplication, already closing");
        return;
    }
    runApplicationFlow(environment());
}

void CloseFlow::closeApplicationFromWindow() {
    if (gClosing.exchange(true)) {
        NvLog::i("MeetingWindow closeApplication, already closing");
        return;
    }
    runWindowFlow(environment());
}

void CloseFlow::runApplicationFlow(const Environment& env) { run(env, false); }

void CloseFlow::runWindowFlow(const Environment& env) {
    if (!env.clearAudioAggregate) {
        run(env, true);
        return;
    }
    // The engine's queue may be busy (a recorder retrying a side): the main thread does not wait for
    // it, and goes on after the time limit when the clear has not come back by then.
    auto goOn = std::make_shared<std::function<void()>>([env] { run(env, true); });
    env.schedule(CLEAR_TIMEOUT, [goOn] {
        if (auto next = std::exchange(*goOn, nullptr)) {
            NvLog::w("MeetingWindow closeApplication, the audio routing was not cleared in time");
            next();
        }
    });
    env.clearAudioAggregate([goOn] {
        if (auto next = std::exchange(*goOn, nullptr)) next();
    });
}

void CloseFlow::run(const Environment& env, bool windowFlow) {
    auto ending = std::make_shared<Ending>();
    ending->terminate = env.terminate;
    const MeetingState state = env.meetingState ? env.meetingState() : MeetingState::IDLE;
    if (state == MeetingState::IDLE) {
        NvLog::i("MeetingWindow closeApplication, no meeting terminate.");
        if (env.sendCloseApp) env.sendCloseApp();
        if (windowFlow && env.sendAppClose) env.sendAppClose();
        env.schedule(IDLE_DELAY, [ending] { ending->end("MeetingWindow closeApplication, WARNING: timeout terminate. (no meeting)"); });
        return;
    }
    if (env.sendCloseApp) env.sendCloseApp();
    // The read is bounded: no answer within the limit counts as unreachable, so the main loop never
    // waits on the network.
    auto answered = std::make_shared<bool>(false);
    auto decide = [env, ending, answered](bool reachable) {
        if (*answered) return;
        *answered = true;
        NvLog::i(std::string("MeetingWindow closeApplication, check isReachable = ") + (reachable ? "true" : "false"));
        if (!reachable) {
            ending->end("MeetingWindow closeApplication, WARNING: no network terminate.");
            return;
        }
        env.schedule(STOP_TIMEOUT, [ending] { ending->end("MeetingWindow closeApplication, WARNING: timeout terminate."); });
        if (env.sendStopMeeting) {
            env.sendStopMeeting([ending] { ending->end("MeetingWindow closeApplication, normal terminate."); });
        }
    };
    env.schedule(PROBE_TIMEOUT, [decide] { decide(false); });
    if (env.probeReachable) {
        env.probeReachable(env.hostUrl ? env.hostUrl() : std::string(), decide);
    } else {
        decide(false);
    }
}
