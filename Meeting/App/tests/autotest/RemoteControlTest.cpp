// The auto-test command server wired as the program wires it, driving meetings through the stand-in
// page, the real bridge, the process's engine and speech kit, on the private sound server and the
// cloud stand-in; a loopback client reads the framed replies.
#include <gtkmm/main.h>

#include "../../../AutoTest/tests/AutoTestTestSupport.h"
#include "AutoTest/AutoTestCommander.h"
#include "AutoTest/AutoTestManager.h"
#include "AutoTest/AutoTestSocketServer.h"
#include "../stack/MeetingStackFixture.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "App/MeetingWiring.h"
#include "Subtitle/FloatWindowManager.h"

// GLib drops its first block of quark names when the table grows past it, on purpose (lookups stay
// lock-free); the media player's GStreamer types grow it here. Its frames carry no symbols, so the
// library is named.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

using Json = nlohmann::json;
using autotest_test::Client;

class RemoteControlTest : public MeetingStackFixture {
protected:
    void SetUp() override {
        MeetingStackFixture::SetUp();
        if (HasFatalFailure()) return;
        // A manager of the test's own on a free port, in auto-test mode as the launch argument sets it.
        manager = std::make_unique<AutoTestManager>(0);
        manager->setLaunchArguments({"cantoradesk", "app-config", R"({"autotest": 1})"});
        connectAutoTest(*manager, [this](const std::string& text) { toasts.push_back(text); });
        manager->checkAutoTestMode();
        ASSERT_TRUE(manager->isAutoTestMode());
        auto services = systemMeetingServices({});
        services.isAutoTestMode = [m = manager.get()] { return m->isAutoTestMode(); };
        MeetingBridge::setServices(services);
        client = std::make_unique<Client>(manager->server().port());
        ASSERT_TRUE(client->connected());
    }
    void TearDown() override {
        client.reset();
        MeetingStackFixture::TearDown();
        MeetingBridge::setServices(MeetingServices{});
        manager.reset();
    }

    // The next `count` replies, parsed; the main loop turns while they are awaited.
    std::vector<Json> replies(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::vector<Json> got;
        nvtest::runUntil(
            [&] {
                for (const auto& f : client->frames(count - got.size(), std::chrono::milliseconds(1))) {
                    got.push_back(Json::parse(f, nullptr, false));
                }
                return got.size() >= count;
            },
            limit);
        return got;
    }
    void send(const std::string& action) { ASSERT_TRUE(client->send("^{\"action\":\"" + action + "\"}$")); }

    std::unique_ptr<AutoTestManager> manager;
    std::unique_ptr<Client> client;
    std::vector<std::string> toasts;
};

TEST_F(RemoteControlTest, StartTwoStopsTranscriptAndALaterMeeting) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    server.speech().setResultInterval(BYTES_PER_SECOND / 2);

    // The command asks the page to start; the page's meeting ids come back in the reply.
    ASSERT_TRUE(client->send(R"(^{"action":"start_meeting","data":{"local":1,"remote":0}}$)"));
    ASSERT_TRUE(waitForEventsNamed("startMeeting", 1));
    EXPECT_EQ(eventsNamed("startMeeting")[0]["data"]["reason"], 1);
    EXPECT_TRUE(manager->isLocalAudioOn());
    EXPECT_FALSE(manager->isRemoteAudioOn());
    ASSERT_EQ(slowCall("startMeeting", R"({"objectId":"objAuto","recordId":5150,"originLang":"cn"})", std::chrono::seconds(30)), true);
    auto r = replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], Json::parse(R"({"code":0,"message":"success","action":"start_meeting",
                                    "data":{"recordId":"5150","objectId":"objAuto"}})"));

    // The stand-in's final lines reach the result file while the meeting runs.
    ASSERT_TRUE(waitForKitTime(6000)) << kitMilliseconds() << " ms";
    ASSERT_TRUE(nvtest::runUntil([] { return Json::parse(AutoTestCommander::resultEntries(), nullptr, false).size() >= 2; },
                                 std::chrono::seconds(30)))
        << AutoTestCommander::resultEntries();

    // Two stops in one write: only the second is answered, with the meeting the page stops.
    ASSERT_TRUE(client->send(R"(^{"action":"stop_meeting"}$^{"action":"stop_meeting"}$)"));
    ASSERT_TRUE(waitForEventsNamed("stopMeeting", 2));
    for (const auto& e : eventsNamed("stopMeeting")) EXPECT_EQ(e["data"]["reason"], 5);
    EXPECT_EQ(slowCall("stopMeeting", "null", std::chrono::seconds(90)), true);
    r = replies(1, std::chrono::seconds(60));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["code"], 0);
    EXPECT_EQ(r[0]["data"]["meeting"]["recordId"], "5150");
    EXPECT_EQ(r[0]["data"]["meeting"]["objectId"], "objAuto");
    const Json asr = r[0]["data"]["asr"];
    ASSERT_TRUE(asr.is_array());
    EXPECT_GE(asr.size(), 2u);
    EXPECT_EQ(asr, Json::parse(AutoTestCommander::resultEntries()));
    for (const auto& entry : asr) EXPECT_TRUE(entry.is_object()) << entry.dump();
    ASSERT_EQ(server.backend().finishRequests().size(), 1u);

    EXPECT_TRUE(client->frames(1, std::chrono::milliseconds(200)).empty()) << "the first stop got a reply too";

    // A translation meeting the page starts on its own later is not the command's: the next reply
    // is the user's.
    ASSERT_EQ(slowCall("startMeeting", R"({"objectId":"objLater","recordId":5151,"originLang":"cn","type":1,"translateLang":"zh"})",
                       std::chrono::seconds(30)),
              true);
    ASSERT_NO_FATAL_FAILURE(send("get_user_info"));
    r = replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], Json::parse(R"({"code":0,"message":"success","action":"get_user_info",
                                    "data":{"userId":"7","token":"user-token"}})"));
    // Its final lines come from the translation socket; the stop reply carries them.
    ASSERT_TRUE(nvtest::runUntil([] { return Json::parse(AutoTestCommander::resultEntries(), nullptr, false).size() >= 2; },
                                 std::chrono::seconds(30)))
        << AutoTestCommander::resultEntries();
    ASSERT_NO_FATAL_FAILURE(send("stop_meeting"));
    EXPECT_EQ(slowCall("stopMeeting", "null", std::chrono::seconds(90)), true);
    r = replies(1, std::chrono::seconds(60));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["code"], 0);
    EXPECT_EQ(r[0]["data"]["meeting"]["recordId"], "5151");
    ASSERT_GE(r[0]["data"]["asr"].size(), 2u) << r[0].dump();
    for (const auto& entry : r[0]["data"]["asr"]) {
        ASSERT_TRUE(entry.is_object() && entry["text"].is_string()) << entry.dump();
        EXPECT_NE(entry["text"].get<std::string>().rfind("[cn]", 0), 0u) << "a translation is no line of the meeting";
    }

    // With no meeting running a stop is answered at once, and a later meeting's start answers nothing.
    ASSERT_TRUE(nvtest::runUntil([] { return NvMeetingKit::getInstance().getMeetingState() == MeetingState::IDLE; }));
    ASSERT_NO_FATAL_FAILURE(send("stop_meeting"));
    r = replies(1, std::chrono::seconds(5));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["code"], 1000);
    EXPECT_EQ(r[0]["action"], "stop_meeting");
    ASSERT_EQ(slowCall("startMeeting", R"({"objectId":"objThird","recordId":5152,"originLang":"cn"})", std::chrono::seconds(30)), true);
    EXPECT_TRUE(client->frames(1, std::chrono::milliseconds(500)).empty()) << "the answered stop was answered again";
    EXPECT_EQ(slowCall("stopMeeting", "null", std::chrono::seconds(90)), true);

    // Signed out: no user, a failed reply.
    EXPECT_TRUE(call("logOut", "null", false).is_null());
    EXPECT_TRUE(nvtest::runUntil([] { return TovUserInfoManager::getUserToken().empty(); }));
    ASSERT_NO_FATAL_FAILURE(send("get_user_info"));
    r = replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], Json::parse(R"({"code":1000,"message":"error","action":"get_user_info",
                                    "data":{"userId":"0","token":""}})"));
}

// The test client asks to stop and at once to start, and the page does each as it is asked: the
// start comes while the stopped meeting is still ending (its recording's last upload, the end of its
// speech stream, its report). The start waits for that: the stop is answered by its own meeting's
// report, the start begins the next meeting, and each command gets one reply.
TEST_F(RemoteControlTest, AStartRightAfterAStopBeginsOnceTheStopHasFinished) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(signIn());
    Gtk::Main::init_gtkmm_internals();  // the panel is a gtkmm window
    const auto& finished = server.backend().finishRequests();
    auto startData = [](const std::string& id) { return R"({"objectId":"obj)" + id + R"(","recordId":)" + id + R"(,"originLang":"cn"})"; };
    const std::string startCommand = R"(^{"action":"start_meeting","data":{"local":1,"remote":0}}$)";
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;  // between the two commands; none: in one write
    };
    int record = 6100;
    for (const Case& c : {Case{"in one write", 0ms}, Case{"100 ms apart", 100ms}}) {
        SCOPED_TRACE(c.name);
        const std::string first = std::to_string(record++);
        const std::string second = std::to_string(record++);
        const std::size_t reports = finished.size();
        const std::size_t stops = eventsNamed("stopMeeting").size();
        const std::size_t starts = eventsNamed("startMeeting").size();
        ASSERT_EQ(slowCall("startMeeting", startData(first), 30s), true);
        slowCall("showFloatWindow", "true", 30s);
        ASSERT_TRUE(waitForKitTime(3000)) << kitMilliseconds() << " ms";

        if (c.gap == 0ms) {
            ASSERT_TRUE(client->send(R"(^{"action":"stop_meeting"}$)" + startCommand));
        } else {
            ASSERT_NO_FATAL_FAILURE(send("stop_meeting"));
        }
        ASSERT_TRUE(waitForEventsNamed("stopMeeting", stops + 1));
        const int stop = startCall("stopMeeting", "null");
        if (c.gap > 0ms) {
            const auto at = std::chrono::steady_clock::now() + c.gap;
            nvtest::runUntil([&] { return std::chrono::steady_clock::now() >= at; });
            ASSERT_TRUE(client->send(startCommand));
        }
        ASSERT_TRUE(waitForEventsNamed("startMeeting", starts + 1));
        const int start = startCall("startMeeting", startData(second));

        Json stopAnswer, startAnswer;
        ASSERT_TRUE(nvtest::runUntil([&] {
            stopAnswer = answerOf(stop);
            startAnswer = answerOf(start);
            return stopAnswer.is_object() && startAnswer.is_object();
        }, 90s)) << "stop " << stopAnswer.dump() << ", start " << startAnswer.dump();
        EXPECT_EQ(stopAnswer["data"], true);
        ASSERT_EQ(startAnswer["data"], true);
        slowCall("showFloatWindow", "true", 30s);  // as the page does after every start
        const auto r = replies(2, 60s);
        ASSERT_EQ(r.size(), 2u);
        for (const auto& reply : r) {
            EXPECT_EQ(reply["code"], 0) << reply.dump();
            if (reply["action"] == "stop_meeting") {
                EXPECT_EQ(reply["data"]["meeting"]["recordId"], first) << reply.dump();
            } else {
                EXPECT_EQ(reply, Json::parse(R"({"code":0,"message":"success","action":"start_meeting","data":{"recordId":")" + second +
                                             R"(","objectId":"obj)" + second + R"("}})"));
            }
        }
        EXPECT_NE(r[0]["action"], r[1]["action"]);
        EXPECT_EQ(meeting->recordId(), std::optional<std::string>(second));

        // The second meeting keeps its panel.
        for (const std::int64_t ms : {3000, 10000}) {
            ASSERT_TRUE(waitForKitTime(ms)) << kitMilliseconds() << " ms";
            EXPECT_TRUE(FloatWindowManager::getInstance()->isShow()) << ms << " ms into the second meeting";
        }
        EXPECT_EQ(slowCall("stopMeeting", "null", 90s), true);
        EXPECT_TRUE(client->frames(1, 300ms).empty()) << "a command was answered twice";

        // One report for each meeting, with its own record and length.
        ASSERT_EQ(finished.size(), reports + 2);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& report = finished[reports + i];
            EXPECT_EQ(report.problem, "");
            EXPECT_EQ(report.headers.get("recordId"), std::optional<std::string>(i == 0 ? first : second));
            const Json body = Json::parse(report.body, nullptr, false);
            ASSERT_TRUE(body.is_object() && body["duration"].is_number_integer()) << report.body;
            EXPECT_GT(body["duration"].get<std::int64_t>(), 0) << report.body;
        }
    }
}

}  // namespace
