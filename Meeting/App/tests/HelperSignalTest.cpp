// The helper application's requests on a private bus: what reaches the page, and what is ignored.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "App/AppDelegate.h"
#include "Model/util/AppUtils.h"
#include "nvtest/NvTest.h"
#include "nvtest/PrivateBus.h"

namespace {

using namespace std::chrono_literals;

// Sends real D-Bus signals over a private bus and checks which of them the observer turns into
// calls on its hooks. A case opens three connections: the application's, one that owns HELPER_NAME
// and a stranger's, so the effect of the sender can be told from that of the content. The hooks
// write to a Recorder, and a closing signal from the helper marks the end of the case. The
// observer must be subscribed before anything is emitted, because the bus does not keep signals
// for later listeners.
constexpr const char* HELPER_NAME = "com.cantoradesk.TestHelper";

// add() and snapshot() take the lock, so a hook can record on another thread while the test polls
// a copy of the list.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> actions;
    std::vector<std::chrono::milliseconds> delays;
    void add(const std::string& a) {
        std::lock_guard g(lock);
        actions.push_back(a);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard g(lock);
        return actions;
    }
};

// The token and the meeting flag are copied into the lambdas, but the Recorder is held by
// reference and must outlive the observer that gets these hooks.
AppDelegate::HelperHooks hooksFor(Recorder& r, const std::string& token, bool meeting) {
    AppDelegate::HelperHooks h;
    h.userToken = [token] { return token; };
    h.isMeeting = [meeting] { return meeting; };
    h.stopMeeting = [&r] { r.add("stopMeeting 5"); };
    h.startMeeting = [&r](std::int64_t reason) { r.add("startMeeting " + std::to_string(reason)); };
    h.closeApplication = [&r] { r.add("close"); };
    // Delays are recorded and the task runs at once.
    h.later = [&r](std::chrono::milliseconds d, std::function<void()> task) {
        {
            // The inner block gives the lock back before the task runs. A task that records
            // through add() takes the same mutex, which is not recursive, and would otherwise
            // deadlock.
            std::lock_guard g(r.lock);
            r.delays.push_back(d);
        }
        task();
    };
    return h;
}

GDBusConnection* ownName(GDBusConnection* c, const char* name) {
    // The call waits for the bus's reply, so the request for the name has been dealt with before
    // this connection emits anything.
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                  nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    return c;
}

void emit(GDBusConnection* c, const char* member, GVariant* body) {
    // With no destination the signal is a broadcast, which reaches the observer through its match
    // rule. The call takes over a floating body, so callers do not release it.
    ASSERT_TRUE(g_dbus_connection_emit_signal(c, nullptr, AppUtils::HELPER_BUS_OBJECT_PATH, AppUtils::HELPER_BUS_INTERFACE, member, body,
                                              nullptr));
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

struct Case {
    const char* name;
    // Empty means signed out, and a start request is then dropped.
    std::string token;
    bool meeting;
    // When false, the signal comes from a connection that does not own HELPER_NAME.
    bool fromHelper;
    const char* member;
    const char* text;  // nullptr: no body
    std::vector<std::string> expected;
};

class HelperSignals : public ::testing::TestWithParam<Case> {};

TEST_P(HelperSignals, ReachThePageOnlyWhenValid) {
    const Case& c = GetParam();
    nvtest::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    GDBusConnection* app = bus.connect();
    GDBusConnection* helper = ownName(bus.connect(), HELPER_NAME);
    GDBusConnection* stranger = bus.connect();
    ASSERT_TRUE(app && helper && stranger);
    Recorder r;
    {
        // The observer lives in an inner scope, so it is gone before its connection is released,
        // and the Recorder declared outside outlives it.
        AppDelegate::HelperObserver observer(app, HELPER_NAME, hooksFor(r, c.token, c.meeting));
        // A round trip on the observer's connection: the bus has taken its match rules.
        GVariant* id = g_dbus_connection_call_sync(app, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                                   nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_NE(id, nullptr);
        g_variant_unref(id);
        GDBusConnection* sender = c.fromHelper ? helper : stranger;
        emit(sender, c.member, c.text ? g_variant_new("(s)", c.text) : nullptr);
        // A marker from the helper that is always handled: everything before it has been delivered.
        emit(helper, AppDelegate::CloseMainApplicationNotification, nullptr);
        const auto closes = [](const std::vector<std::string>& a) { return std::count(a.begin(), a.end(), std::string("close")); };
        // The marker records a "close" of its own, so the wait is for one more than the case
        // expects: two for helper_close, one for the others.
        const auto wanted = closes(c.expected) + 1;
        ASSERT_TRUE(nvtest::runUntil([&] { return closes(r.snapshot()) >= wanted; }));
        auto actions = r.snapshot();
        // The marker's entry is the last one. Without it the list holds just what the case's
        // signal caused, which is nothing for a refused one.
        actions.pop_back();
        EXPECT_EQ(actions, c.expected);
        // A request that goes through later() must ask for 500 ms; a case that delays nothing
        // passes the loop untouched.
        for (const auto d : r.delays) EXPECT_EQ(d, 500ms);
    }
    g_object_unref(app);
    g_object_unref(helper);
    g_object_unref(stranger);
}

const char* START = AppDelegate::StartMeetingNotification;
const char* CLOSE = AppDelegate::CloseMainApplicationNotification;

// With device 1 and data true the meeting decides: idle starts with reason 1, running stops
// instead. With data false the stop goes out in either state. The foreign cases repeat requests
// that work from the helper, so the sender alone makes the difference.
INSTANTIATE_TEST_SUITE_P(
    Bus, HelperSignals,
    ::testing::Values(Case{"finish", "tok", false, true, START, R"({"device":1,"data":false})", {"stopMeeting 5"}},
                      Case{"finish_in_meeting", "tok", true, true, START, R"({"device":1,"data":false})", {"stopMeeting 5"}},
                      Case{"key_start_idle", "tok", false, true, START, R"({"device":1,"data":true})", {"startMeeting 1"}},
                      Case{"key_start_running", "tok", true, true, START, R"({"device":1,"data":true})", {"stopMeeting 5"}},
                      Case{"normal_start", "tok", false, true, START, R"({"device":0})", {"startMeeting 0"}},
                      Case{"unknown_device", "tok", false, true, START, R"({"device":2})", {}},
                      Case{"device_as_text", "tok", false, true, START, R"({"device":"1"})", {}},
                      Case{"no_data", "tok", false, true, START, R"({"device":1})", {}},
                      Case{"not_json", "tok", false, true, START, "x", {}},
                      Case{"no_body", "tok", false, true, START, nullptr, {}},
                      Case{"signed_out", "", false, true, START, R"({"device":0})", {}},
                      Case{"foreign_start", "tok", false, false, START, R"({"device":0})", {}},
                      Case{"foreign_close", "tok", false, false, CLOSE, nullptr, {}},
                      Case{"helper_close", "tok", false, true, CLOSE, nullptr, {"close"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
