// A meeting the page runs from start to stop through the real bridge, the process's engine and the
// speech kit, on the private sound server and against the cloud stand-in.
#include "MeetingStackFixture.h"

namespace {

using Json = nlohmann::json;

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

}  // namespace
