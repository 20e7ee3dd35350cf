// A meeting the page runs from start to stop through the real bridge, the process's engine and the
// speech kit, on the private sound server and against the cloud stand-in.
#include <gtkmm/main.h>

#include "MeetingStackFixture.h"
#include "../../../Engine/tests/detect/DetectTestSupport.h"
#include "Model/util/TovGCDTimerTool.h"
#include "Model/store/TovMeetingInfoManager.h"
#include "Subtitle/FloatWindowManager.h"

namespace {

using Json = nlohmann::json;
using std::chrono::seconds;

// The conference microphone the page lists as supported.
constexpr const char* kConferenceDevice = "Cantora M1";
constexpr const char* kSupportList = R"([{"usbName":"Cantora M1","deviceModel":"M1"}])";

// The kit's meeting ends as its delegates hear them.
class KitEnds final : public NvMeetingKitDelegate {
public:
    void onMeetingStopWithRoute(std::int64_t) override { ++count; }
    std::atomic<int> count{0};
};

std::int64_t reportedDuration(const BackendService::FinishRequest& r) {
    const Json body = Json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("duration") && body["duration"].is_number_integer() ? body["duration"].get<std::int64_t>() : -1;
}

class MeetingStackTest : public MeetingStackFixture {};

TEST_F(MeetingStackTest, PageStartsPausesResumesAndStopsAMeeting) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_EQ(slowCall("startMeeting", R"({"objectId":"obj1stack","recordId":4242,"originLang":"cn"})", std::chrono::seconds(30)), true);
    ASSERT_TRUE(waitForEventsNamed("syncTime", 1));
    EXPECT_EQ(eventsNamed("syncTime")[0]["data"]["time"], 0);
    EXPECT_EQ(meeting->recordId(), "4242");

    ASSERT_TRUE(waitForKitTime(4000)) << kitMilliseconds() << " ms";
    ASSERT_EQ(slowCall("pauseMeeting", "null", std::chrono::seconds(30)), true);
    EXPECT_EQ(NvMeetingKit::getInstance().getMeetingState(), MeetingState::PAUSE);
    ASSERT_EQ(slowCall("resumeMeeting", "null", std::chrono::seconds(30)), true);
    EXPECT_EQ(NvMeetingKit::getInstance().getMeetingState(), MeetingState::RUNNING);
    ASSERT_TRUE(waitForKitTime(10000)) << kitMilliseconds() << " ms";

    // The page's stop answer follows the kit's end and the finish report.
    EXPECT_EQ(slowCall("stopMeeting", "null", std::chrono::seconds(90)), true);
    EXPECT_FALSE(meeting->recordId());
    EXPECT_EQ(NvMeetingKit::getInstance().getMeetingState(), MeetingState::IDLE);

    const auto& finished = server.backend().finishRequests();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].problem, "");
    const Json body = Json::parse(finished[0].body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << finished[0].body;
    EXPECT_EQ(body.value("objectId", ""), "obj1stack") << finished[0].body;
    EXPECT_TRUE(MeetingHistoryDB::sharedInstance().queryAll().empty());

    // The speech service got the meeting's audio: about ten seconds of both channels, whole frames.
    const auto& connections = server.speech().connections();
    ASSERT_FALSE(connections.empty());
    for (const auto& c : connections) EXPECT_TRUE(c.valid) << c.url << ": " << c.problem;
    const std::string held = server.speech().heldStream("4242");
    EXPECT_EQ(held.size() % 4, 0u);
    EXPECT_GE(static_cast<std::int64_t>(held.size()), 9 * BYTES_PER_SECOND) << connections.back().url;
    EXPECT_LE(static_cast<std::int64_t>(held.size()), 30 * BYTES_PER_SECOND);
}

// The page pauses the meeting around the loss of its conference device, before or after the engine
// has noticed the loss: the device's return resumes the meeting and the page hears of it.
TEST_F(MeetingStackTest, AMeetingPausedForItsLostDeviceResumesWhenItIsBack) {
    auto device = std::make_unique<PluggedDevice>(pulse, "m1", kConferenceDevice);
    ASSERT_TRUE(device->ok());
    ASSERT_NO_FATAL_FAILURE(signIn());
    startCall("setSupportDeviceList", kSupportList);
    auto& engine = NvMeetingManager::shared();
    engine.create();
    ASSERT_EQ(slowCall("startMeeting", R"({"objectId":"objdevice","recordId":4343,"originLang":"cn"})", seconds(30)), true);
    // The meeting shows the virtual device: microphone, speaker and virtual device make the set.
    ASSERT_TRUE(nvtest::runUntil([&] { return engine.isDeviceConnect(); }, seconds(30)));
    auto& kit = NvMeetingKit::getInstance();
    // The engine has handled a removal: it logs this line last.
    auto removalsHandled = [&] {
        const std::string log = logText();
        std::size_t n = 0;
        for (auto at = log.find("Change To Default System Output end"); at != std::string::npos;
             at = log.find("Change To Default System Output end", at + 1)) {
            ++n;
        }
        return n;
    };
    // The reason of the page's latest event of that name, once it has had that many.
    auto latestReason = [&](const std::string& name, std::size_t count) {
        std::vector<Json> seen;
        nvtest::runUntil([&] {
            seen = eventsNamed(name);
            return seen.size() >= count;
        });
        return seen.size() >= count ? seen.back()["data"]["reason"] : Json();
    };
    struct Case {
        const char* name;
        bool pauseFirst;
    };
    for (const Case c : {Case{"pulled, then paused", false}, Case{"paused, then pulled", true}}) {
        SCOPED_TRACE(c.name);
        const std::size_t pauses = eventsNamed("pauseMeeting").size();
        const std::size_t resumes = eventsNamed("resumeMeeting").size();
        const std::size_t removals = removalsHandled();
        if (c.pauseFirst) {
            ASSERT_EQ(slowCall("pauseMeeting", "null", seconds(30)), true);
        }
        device.reset();
        ASSERT_TRUE(nvtest::runUntil([&] { return removalsHandled() > removals; }, seconds(30)));
        EXPECT_FALSE(engine.isDeviceConnect());
        if (!c.pauseFirst) {
            ASSERT_EQ(slowCall("pauseMeeting", "null", seconds(30)), true);
            // The page learns that this pause is the device's.
            EXPECT_EQ(latestReason("pauseMeeting", pauses + 1), 2);
        }
        ASSERT_EQ(kit.getMeetingState(), MeetingState::PAUSE);

        device = std::make_unique<PluggedDevice>(pulse, "m1", kConferenceDevice);
        ASSERT_TRUE(device->ok());
        ASSERT_TRUE(nvtest::runUntil([&] { return kit.getMeetingState() == MeetingState::RUNNING; }, seconds(30)));
        EXPECT_EQ(latestReason("resumeMeeting", resumes + 1), 2);
        EXPECT_EQ(engine.recorderState(), RecorderState::RUNNING);
        EXPECT_TRUE(engine.isDeviceConnect());
        // The pause's time-out ends with it: it would otherwise stop the running meeting later.
        EXPECT_TRUE(nvtest::runUntil([] { return !TovGCDTimerTool::shared().timerExists(MeetingBridge::PAUSE_TIMER_NAME); }));
    }
    EXPECT_EQ(slowCall("stopMeeting", "null", seconds(90)), true);
    ASSERT_EQ(server.backend().finishRequests().size(), 1u);
}

// A stop followed at once by a start while the stopped meeting's speech stream is slow to end: the
// start waits for that end. Each meeting is reported once, with its own id and duration, and the
// second keeps its stored info and its subtitle panel.
TEST_F(MeetingStackTest, AStartRightAfterAStopIsNotEndedByTheStoppedMeeting) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto ends = std::make_shared<KitEnds>();
    auto& kit = NvMeetingKit::getInstance();
    kit.registerDelegate(ends);
    auto& engine = NvMeetingManager::shared();
    const auto& finished = server.backend().finishRequests();

    ASSERT_EQ(slowCall("startMeeting", R"({"objectId":"objfirst","recordId":5101,"originLang":"cn"})", seconds(30)), true);
    Gtk::Main::init_gtkmm_internals();  // the panel is a gtkmm window
    slowCall("showFloatWindow", "true", seconds(30));
    ASSERT_TRUE(nvtest::runUntil([] { return FloatWindowManager::getInstance()->isShow(); }));
    ASSERT_TRUE(waitForKitTime(3000)) << kitMilliseconds() << " ms";

    // The first meeting's end of stream stays unconfirmed: its stop completes only after the
    // kit's wait for it has run out.
    server.speech().setConfirmEnd(false);
    const int firstStop = startCall("stopMeeting", "null");
    ASSERT_TRUE(nvtest::runUntil([&] { return engine.meetingPhase() == NvMeetingManager::MeetingPhase::IDLE; }, seconds(60)));
    const std::int64_t firstKitTime = kitMilliseconds();
    auto firstEmptyFrameSent = [&] {
        for (const auto& c : server.speech().connections()) {
            if (c.recordId == "5101" && c.emptyFrames > 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(nvtest::runUntil(firstEmptyFrameSent, seconds(30)));
    server.speech().setConfirmEnd(true);
    ASSERT_EQ(ends->count.load(), 0) << "the first meeting's end came too early to test";

    // The start waits for the stopped meeting's end (the kit gives up waiting for its confirmation)
    // and its report, which answers the stop.
    ASSERT_EQ(slowCall("startMeeting", R"({"objectId":"objsecond","recordId":5102,"originLang":"cn"})", seconds(45)), true);
    EXPECT_EQ(ends->count.load(), 1);
    EXPECT_EQ(finished.size(), 1u);
    const Json firstAnswer = answerOf(firstStop);
    EXPECT_TRUE(firstAnswer.is_object() && firstAnswer["data"] == true) << firstAnswer.dump();
    slowCall("showFloatWindow", "true", seconds(30));  // as the page does for every meeting
    const std::int64_t secondBefore = kitMilliseconds();
    ASSERT_TRUE(waitForKitTime(secondBefore + 2000)) << kitMilliseconds() << " ms";
    EXPECT_TRUE(FloatWindowManager::getInstance()->isShow());
    EXPECT_EQ(meeting->recordId(), std::optional<std::string>("5102"));
    EXPECT_NE(TovMeetingInfoManager::getMeetingInfo().find("5102"), std::string::npos) << TovMeetingInfoManager::getMeetingInfo();
    EXPECT_EQ(finished.size(), 1u);
    EXPECT_EQ(kit.getMeetingState(), MeetingState::RUNNING);

    const std::int64_t secondKitTime = kitMilliseconds();
    EXPECT_EQ(slowCall("stopMeeting", "null", seconds(90)), true);
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[0].headers.get("recordId"), std::optional<std::string>("5101"));
    EXPECT_EQ(finished[1].headers.get("recordId"), std::optional<std::string>("5102"));
    EXPECT_EQ(Json::parse(finished[0].body, nullptr, false).value("objectId", ""), "objfirst") << finished[0].body;
    EXPECT_EQ(Json::parse(finished[1].body, nullptr, false).value("objectId", ""), "objsecond") << finished[1].body;
    // Each duration is its meeting's own (the stored one trails the kit's by under a second).
    EXPECT_GE(reportedDuration(finished[0]), firstKitTime - 1500) << finished[0].body;
    EXPECT_LE(reportedDuration(finished[0]), firstKitTime) << finished[0].body;
    EXPECT_GE(reportedDuration(finished[1]), secondKitTime - 1500) << finished[1].body;
    for (const auto& r : finished) EXPECT_EQ(r.problem, "");
    EXPECT_TRUE(MeetingHistoryDB::sharedInstance().queryAll().empty());
    EXPECT_TRUE(nvtest::runUntil([] { return !FloatWindowManager::getInstance()->isShow(); }))
        << "the second meeting's end closes its panel";
}

// A meeting that starts before the end of the last one has come (here the engine was stopped without
// the page, which holds no start up) begins with a subtitle buffer and panel of its own: the last
// meeting's lines are gone and the welcome line shows; the late end of the last meeting leaves the
// new one's panel alone.
TEST_F(MeetingStackTest, ANewMeetingsPanelStartsWithItsOwnLinesWhenTheLastEndsLate) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    auto ends = std::make_shared<KitEnds>();
    auto& kit = NvMeetingKit::getInstance();
    kit.registerDelegate(ends);
    auto& engine = NvMeetingManager::shared();
    auto panel = FloatWindowManager::getInstance();
    Gtk::Main::init_gtkmm_internals();  // the panel is a gtkmm window
    // A final line about every 1.5 s of audio.
    server.speech().setResultInterval(BYTES_PER_SECOND / 2);
    auto finalLines = [&] {
        const std::string text = panel->asrInfo().getTextA();
        std::size_t n = 0;
        for (auto at = text.find("Sentence"); at != std::string::npos; at = text.find("Sentence", at + 1)) ++n;
        return n;
    };
    const char* translation = R"(,"originLang":"en","type":1,"translateLang":"cn"})";

    ASSERT_EQ(slowCall("startMeeting", std::string(R"({"objectId":"objold","recordId":5201)") + translation, seconds(30)), true);
    slowCall("showFloatWindow", "true", seconds(30));
    ASSERT_TRUE(nvtest::runUntil([&] { return finalLines() >= 3; }, seconds(60))) << panel->asrInfo().getTextA();

    server.speech().setConfirmEnd(false);
    ASSERT_TRUE(engine.stop());
    ASSERT_TRUE(nvtest::runUntil([&] { return engine.meetingPhase() == NvMeetingManager::MeetingPhase::IDLE; }, seconds(60)));
    ASSERT_EQ(ends->count.load(), 0) << "the first meeting's end came too early to test";
    ASSERT_TRUE(panel->isShow());

    ASSERT_EQ(slowCall("startMeeting", std::string(R"({"objectId":"objnew","recordId":5202)") + translation, seconds(30)), true);
    slowCall("showFloatWindow", "true", seconds(30));
    // No line of the last meeting: at most those the new one has had time for.
    const std::int64_t newKitTime = kitMilliseconds();
    EXPECT_LE(finalLines(), static_cast<std::size_t>(newKitTime / 1500)) << newKitTime << " ms: " << panel->asrInfo().getTextA();
    EXPECT_TRUE(panel->isShow());

    // The last meeting's end comes late and ends nothing of the new one.
    server.speech().setConfirmEnd(true);
    ASSERT_TRUE(nvtest::runUntil([&] { return ends->count.load() == 1; }, seconds(60)));
    const std::int64_t afterEnd = kitMilliseconds();
    ASSERT_TRUE(waitForKitTime(afterEnd + 2000)) << kitMilliseconds() << " ms";
    EXPECT_TRUE(panel->isShow());
    EXPECT_LE(finalLines(), static_cast<std::size_t>(kitMilliseconds() / 1500)) << panel->asrInfo().getTextA();
    EXPECT_GE(finalLines(), 1u) << "the new meeting's lines are kept";
    EXPECT_EQ(meeting->recordId(), std::optional<std::string>("5202"));

    EXPECT_EQ(slowCall("stopMeeting", "null", seconds(90)), true);
    EXPECT_TRUE(nvtest::runUntil([&] { return !panel->isShow(); })) << "the new meeting's end closes its panel";
    kit.unregisterDelegate(ends);
}

}  // namespace
