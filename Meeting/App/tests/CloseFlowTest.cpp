// The close flows on a virtual clock: which page events go out, and when the process ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "App/CloseFlow.h"

namespace {

using namespace std::chrono_literals;

// A virtual main queue: tasks run when the clock passes their time.
struct FakeClock {
    std::chrono::milliseconds now{0};
    std::multimap<std::chrono::milliseconds, std::function<void()>> tasks;
    void schedule(std::chrono::milliseconds delay, std::function<void()> task) { tasks.emplace(now + delay, std::move(task)); }
    void advanceTo(std::chrono::milliseconds t) {
        while (!tasks.empty() && tasks.begin()->first <= t) {
            auto it = tasks.begin();
            now = it->first;
            auto task = std::move(it->second);
            tasks.erase(it);
            task();
        }
        now = t;
    }
};

enum class Probe { Reachable, Unreachable, Silent };

struct Harness {
    FakeClock clock;
    std::vector<std::string> events;
    std::vector<std::chrono::milliseconds> terminations;
    std::function<void()> stopDone;
    std::string probedHost;
    std::chrono::milliseconds clearTakes{1};  // 0: the clear never comes back

    CloseFlow::Environment env(MeetingState state, Probe probe) {
        CloseFlow::Environment e;
        e.meetingState = [state] { return state; };
        e.schedule = [this](std::chrono::milliseconds d, std::function<void()> t) { clock.schedule(d, std::move(t)); };
        e.hostUrl = [] { return std::string("https://back.example.test/"); };
        e.probeReachable = [this, probe](const std::string& host, std::function<void(bool)> answer) {
            probedHost = host;
            if (probe == Probe::Silent) return;
            // The answer comes back on a later turn of the loop.
            clock.schedule(10ms, [answer, probe] { answer(probe == Probe::Reachable); });
        };
        e.sendCloseApp = [this] { events.push_back("closeApp"); };
        e.sendStopMeeting = [this](std::function<void()> done) {
            events.push_back("stopMeeting 5");
            stopDone = std::move(done);
        };
        e.terminate = [this] {
            events.push_back("terminate");
            terminations.push_back(clock.now);
        };
        e.clearAudioAggregate = [this](std::function<void()> done) {
            events.push_back("clearAudioAggregate");
            // The engine's queue answers on a later turn of the loop, or never.
            if (clearTakes > 0ms) clock.schedule(clearTakes, std::move(done));
        };
        e.sendAppClose = [this] { events.push_back("appClose"); };
        return e;
    }
};

struct Case {
    const char* name;
    bool windowFlow;
    std::chrono::milliseconds clearTakes;  // the window's flow: when the routing is cleared; 0: never
    MeetingState state;
    Probe probe;
    std::chrono::milliseconds stopAnsweredAt;  // 0: never
    std::vector<std::string> events;
    std::chrono::milliseconds endsAt;
};

const std::vector<Case> CASES = {
    {"idle", false, 0ms, MeetingState::IDLE, Probe::Reachable, 0ms, {"closeApp", "terminate"}, 500ms},
    {"idle_window", true, 1ms, MeetingState::IDLE, Probe::Reachable, 0ms, {"clearAudioAggregate", "closeApp", "appClose", "terminate"}, 501ms},
    {"running_unreachable", false, 0ms, MeetingState::RUNNING, Probe::Unreachable, 0ms, {"closeApp", "terminate"}, 10ms},
    {"running_silent_probe", false, 0ms, MeetingState::RUNNING, Probe::Silent, 0ms, {"closeApp", "terminate"}, 2000ms},
    {"running_reachable_answered", false, 0ms, MeetingState::RUNNING, Probe::Reachable, 3000ms,
     {"closeApp", "stopMeeting 5", "terminate"}, 3000ms},
    {"paused_reachable_never_answered", false, 0ms, MeetingState::PAUSE, Probe::Reachable, 0ms,
     {"closeApp", "stopMeeting 5", "terminate"}, 10010ms},
    {"running_window_reachable", true, 1ms, MeetingState::RUNNING, Probe::Reachable, 1000ms,
     {"clearAudioAggregate", "closeApp", "stopMeeting 5", "terminate"}, 1000ms},
    {"paused_window_unreachable", true, 1ms, MeetingState::PAUSE, Probe::Unreachable, 0ms,
     {"clearAudioAggregate", "closeApp", "terminate"}, 11ms},
    // The engine's queue is busy (a side retrying): the flow goes on when the clear comes back ...
    {"idle_window_slow_clear", true, 4608ms, MeetingState::IDLE, Probe::Reachable, 0ms,
     {"clearAudioAggregate", "closeApp", "appClose", "terminate"}, 5108ms},
    // ... or after its time limit when it never does.
    {"idle_window_clear_never_back", true, 0ms, MeetingState::IDLE, Probe::Reachable, 0ms,
     {"clearAudioAggregate", "closeApp", "appClose", "terminate"}, 10500ms},
};

class CloseFlowCases : public ::testing::TestWithParam<Case> {};

TEST_P(CloseFlowCases, EventsAndTermination) {
    const Case& c = GetParam();
    Harness h;
    h.clearTakes = c.clearTakes;
    const auto env = h.env(c.state, c.probe);
    if (c.windowFlow) {
        CloseFlow::runWindowFlow(env);
    } else {
        CloseFlow::runApplicationFlow(env);
    }
    if (c.stopAnsweredAt > 0ms) {
        h.clock.advanceTo(c.stopAnsweredAt);
        ASSERT_TRUE(h.stopDone) << "the page was never asked to stop";
        h.stopDone();
    }
    // Long past every timer: the process is ended exactly once.
    h.clock.advanceTo(60s);
    EXPECT_EQ(h.events, c.events);
    ASSERT_EQ(h.terminations.size(), 1u);
    EXPECT_EQ(h.terminations.front(), c.endsAt);
    if (c.state != MeetingState::IDLE) {
        EXPECT_EQ(h.probedHost, "https://back.example.test/");
    }
}

INSTANTIATE_TEST_SUITE_P(Flows, CloseFlowCases, ::testing::ValuesIn(CASES), [](const auto& info) { return std::string(info.param.name); });

// A late stop completion after the 10 s timer has ended the process does not end it again, and a
// reachability answer arriving after the bound changes nothing.
TEST(CloseFlow, LateAnswersAreDropped) {
    Harness h;
    auto env = h.env(MeetingState::RUNNING, Probe::Silent);
    std::function<void(bool)> lateAnswer;
    env.probeReachable = [&](const std::string&, std::function<void(bool)> answer) { lateAnswer = std::move(answer); };
    CloseFlow::runApplicationFlow(env);
    h.clock.advanceTo(2500ms);
    ASSERT_EQ(h.terminations.size(), 1u);
    lateAnswer(true);
    h.clock.advanceTo(30s);
    EXPECT_EQ(h.events, (std::vector<std::string>{"closeApp", "terminate"}));
}

}  // namespace
