// The meeting bridge's class-wide slots and fields: the kept completions, the "syncTime" log limit,
// the queries.
#include <cmath>
#include <thread>

#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "PageBridgeFixture.h"

namespace {

using Json = nlohmann::json;
using STOP = MeetingBridge::STOP_REASON;

// Constructing a bridge does not register it: instance() stays empty even though b exists, and
// getRecordId() answers with an empty string. The checks on class-wide slots hold only while
// nothing run earlier in the process has left an instance or a completion in them.
TEST(MeetingBridgeClass, AFreshBridgeAndEmptySlots) {
    MeetingBridge b;
    EXPECT_TRUE(b.isFirstInit());
    EXPECT_EQ(b.printEvtTimestamp(), 0.0);
    EXPECT_FALSE(b.recordId());
    EXPECT_FALSE(b.optQueue());
    EXPECT_FALSE(b.reachability());
    EXPECT_FALSE(b.isAsrWebsocketConnect());
    EXPECT_EQ(b.pauseCount.load(), 0);
    EXPECT_FALSE(MeetingBridge::instance());
    EXPECT_FALSE(MeetingBridge::jsBridge());
    EXPECT_FALSE(MeetingBridge::hasCloseAppCompletion());
    EXPECT_FALSE(MeetingBridge::hasStopMeetingCompletion());
    EXPECT_FALSE(MeetingBridge::finishCloseApp());
    EXPECT_EQ(MeetingBridge::getRecordId(), "");
    EXPECT_EQ(MeetingBridge::startReasonFromRaw(1), MeetingBridge::START_REASON::REASON_HERON_KEY);
    // A raw value with no matching reason gives an empty optional, so the caller has to handle it
    // instead of receiving an enumerator that does not exist.
    EXPECT_EQ(MeetingBridge::startReasonFromRaw(2), std::nullopt);
    EXPECT_EQ(MeetingBridge::MEETING_MAX_DURATION, 16200000);
    EXPECT_EQ(MeetingBridge::FAILURE_TIMER_INTERVAL, 60.0);
}

TEST(MeetingBridgeClass, RegistrationKeepsTheInstanceForTheQueries) {
    auto b = std::make_shared<MeetingBridge>();
    // Registering with a null argument is enough to fill the class-wide instance slot, which the
    // static queries below read through.
    b->registerBridge(nullptr);
    EXPECT_EQ(MeetingBridge::instance(), b);
    // An empty string here means the registered bridge has no id yet; with no bridge registered
    // the answer is the same, so callers cannot tell the two apart.
    EXPECT_EQ(MeetingBridge::getRecordId(), "");
    b->setRecordId("9001");
    EXPECT_EQ(MeetingBridge::getRecordId(), "9001");
    // The meeting type lives in the process-wide kit, not in the bridge, so the answer changes as
    // soon as the kit's field does.
    NvMeetingKit::getInstance().meetingType = NvMeetingType::TRANSLATE;
    EXPECT_TRUE(MeetingBridge::isTranslateMeeting());
    NvMeetingKit::getInstance().meetingType = NvMeetingType::OTHER;
    EXPECT_FALSE(MeetingBridge::isTranslateMeeting());
    // Field access from several threads at once stays whole.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread copies the shared pointer and writes ids from its own range, for example
        // 300000 to 301999 for t = 3. A read may return another thread's id, so the loop checks
        // only that it is not empty.
        threads.emplace_back([b, t] {
            for (int i = 0; i < 2000; ++i) {
                b->setRecordId(std::to_string(t * 100000 + i));
                const auto id = MeetingBridge::getRecordId();
                EXPECT_FALSE(id.empty());
                b->pauseCount++;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Four threads with 2000 increments each make 8000; a lost update would leave the total lower.
    // The joins above must come first, or the count could be read too early.
    EXPECT_EQ(b->pauseCount.load(), 8000);
}

// At most one stop completion is kept, and only a close-app stop keeps one. Any later stop first
// answers the kept one with false, so a replaced completion is still told the outcome.
TEST(MeetingBridgeClass, StopCompletionsAreAnsweredOnceNeverLeftWaiting) {
    struct Step {
        STOP reason;
        bool withCompletion;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::vector<bool>> calls;  // per step's completion: the values it was called with
        bool kept;                             // a completion is still kept at the end
    };
    const std::vector<Case> cases = {
        {"close app keeps it", {{STOP::REASON_CLOSE_APP, true}}, {{}}, true},
        {"user stop drops it with false", {{STOP::REASON_USER_STOP, true}}, {{false}}, false},
        {"each other reason too", {{STOP::REASON_MAX_DURATION, true}, {STOP::REASON_NETWORK_ERROR, true}, {STOP::REASON_PAUSE_TIMEOUT, true}},
         {{false}, {false}, {false}}, false},
        {"a later stop drops the kept one", {{STOP::REASON_CLOSE_APP, true}, {STOP::REASON_USER_STOP, false}}, {{false}, {}}, false},
        {"a later close app replaces it", {{STOP::REASON_CLOSE_APP, true}, {STOP::REASON_CLOSE_APP, true}}, {{false}, {}}, true},
        {"no completion given", {{STOP::REASON_CLOSE_APP, false}}, {{}}, false},
    };
    for (const auto& c : cases) {
        // One list per step, sized up front, so a completion answered during a later step is still
        // recorded under the step that supplied it. With two close-app stops, the second call puts
        // false in calls[0] and leaves calls[1] empty.
        std::vector<std::vector<bool>> calls(c.steps.size());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Stays an empty function when the step supplies no completion, which must leave
            // nothing kept.
            MeetingBridge::StopMeetingCompletion completion;
            if (c.steps[i].withCompletion) {
                completion = [&calls, i](bool ok, const MeetingInfo& info) {
                    EXPECT_TRUE(info.recordId.empty());
                    calls[i].push_back(ok);
                };
            }
            MeetingBridge::evtStopMeeting(c.steps[i].reason, completion);
        }
        // Compared before the slot is cleared, because clearing answers a kept completion with
        // false and would turn an expected empty list into {false}.
        EXPECT_EQ(calls, c.calls) << c.what;
        EXPECT_EQ(MeetingBridge::hasStopMeetingCompletion(), c.kept) << c.what;
        MeetingBridge::clearStopMeetingCompletion();  // while this case's record still exists
    }
    // A completion that waits is told false when the slot is emptied.
    std::vector<bool> told;
    MeetingBridge::evtStopMeeting(STOP::REASON_CLOSE_APP, [&](bool ok, const MeetingInfo&) { told.push_back(ok); });
    MeetingBridge::clearStopMeetingCompletion();
    EXPECT_EQ(told, std::vector<bool>{false});
}

TEST(MeetingBridgeClass, CloseAppCompletionRunsOnceWithTrue) {
    std::vector<bool> told;
    MeetingBridge::evtCloseApp([&](bool ok) { told.push_back(ok); });
    EXPECT_TRUE(MeetingBridge::hasCloseAppCompletion());
    // Finishing takes the completion out of its slot, runs it with true and reports whether there
    // was one. The second call therefore returns false and adds nothing to told.
    EXPECT_TRUE(MeetingBridge::finishCloseApp());
    EXPECT_FALSE(MeetingBridge::finishCloseApp());
    EXPECT_EQ(told, std::vector<bool>{true});
    // The start callbacks stay until the next start event replaces them.
    int starts = 0;
    MeetingBridge::evtStartMeeting(MeetingBridge::START_REASON::REASON_NORMAL, [&](bool, const std::string&, const std::string&) { ++starts; },
                                   [] {});
    // Reading the start callback does not empty its slot, unlike the close-app completion, so the
    // same callback can be run twice.
    MeetingBridge::startMeetingCallback()(true, "1", "o");
    MeetingBridge::startMeetingCallback()(true, "1", "o");
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(MeetingBridge::meetingReadyCallback());
}

class SyncTimeTest : public PageBridgeFixture {
protected:
    // The clock lambda refers to a local variable of the test, so it is removed here, which also
    // covers a test that ended early on a failed assertion. The kit is stopped before the base
    // fixture is torn down.
    void TearDown() override {
        MeetingBridge::setWallClock({});
        NvMeetingKit::getInstance().stop();
        PageBridgeFixture::TearDown();
    }
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }
};

TEST_F(SyncTimeTest, EveryCallIsPushedAtMostOneLogLinePerTenSeconds) {
    ASSERT_NO_FATAL_FAILURE(openWithBridges());
    double wall = 1.8e9;
    MeetingBridge::setWallClock([&] { return wall; });
    // A running meeting (against the stand-in's speech service) reports isRecording true.
    auto& kit = NvMeetingKit::getInstance();
    ASSERT_TRUE(kit.start(server.wssBase() + "/asr/v3/asr/ws", server.wssBase() + "/ot/pc/tarn", "token", "77", "dev", "5001", 0, "zh", "en"));
    // With one fake second between calls, 25 calls span 0 to 24 s: long enough for a third log
    // line at 20 s, too short for a fourth at 30 s.
    const int calls = 25;
    for (int i = 0; i < calls; ++i) {
        // The fraction shows that the time is cut, not rounded: 3.75 must reach the page as 3.
        meeting->evtSyncTime(i + 0.75);
        wall += 1.0;
    }
    ASSERT_TRUE(waitForEventsNamed("syncTime", calls));
    const auto sync = eventsNamed("syncTime");
    // The wait above accepts more events than asked for, so the exact count is asserted before
    // sync is indexed.
    ASSERT_EQ(sync.size(), static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) EXPECT_EQ(sync[i]["data"], (Json{{"isRecording", true}, {"time", i}})) << i;
    // Lines at 0 s, 10 s and 20 s of the fake clock.
    EXPECT_EQ(count(logText(), "JSBridgeImpl setEvent: {\"event\": \"syncTime\""), 3u);

    ASSERT_TRUE(kit.pause(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    meeting->evtSyncTime(60);
    ASSERT_TRUE(waitForEventsNamed("syncTime", calls + 1));
    EXPECT_EQ(eventsNamed("syncTime").back()["data"], (Json{{"isRecording", false}, {"time", 60}}));
    // Times with no whole-number form are not pushed.
    meeting->evtSyncTime(std::nan(""));
    meeting->evtSyncTime(1e300);
    meeting->evtSyncTime(61);
    // The last one's event comes after any of the two before it.
    ASSERT_TRUE(nvtest::runUntil([&] {
        const auto sync = eventsNamed("syncTime");
        return !sync.empty() && sync.back()["data"]["time"] == 61;
    }));
    // The 25 calls of the loop, the one at 60 and the one at 61 make 27; the two unusable times
    // add nothing.
    EXPECT_EQ(eventsNamed("syncTime").size(), static_cast<std::size_t>(calls + 2));
}

}  // namespace
