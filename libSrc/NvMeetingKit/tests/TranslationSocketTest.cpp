#include "KitTestSupport.h"
#include "NvCommonLib/NvNotificationCenter.h"
#include "NvMeetingKit/NvOTWebSocket.h"

using namespace kittest;

namespace {

class TranslationSocketTest : public KitTest {
protected:
    void translating(const std::string& recordId = "r-1") {
        kit.meetingType = NvMeetingType::TRANSLATE;
        ASSERT_TRUE(kit.start(speechAddress(), translationAddress(), "a+b/c=", "user 1", "dev1", recordId, 0, "cn", "en"));
        ASSERT_TRUE(nvtest::runUntil([&] { return otConnects() == 1 && rec->count("ready") == 1; }));
    }
    int otConnects() {
        int n = 0;
        for (const auto& e : rec->named("connect")) n += e.c == rawValue(NvWebSocketType::OT);
        return n;
    }
    // The running ordinary meeting pauses and resumes: the one earlier translation connection is
    // not opened again and no line arrives.
    void pauseAndResumeLeaveTheOldTranslationAlone() {
        ASSERT_TRUE(kit.pause(RECORDER_STATE_CHANGE_REASON::REASON_USER));
        ASSERT_TRUE(kit.resume(RECORDER_STATE_CHANGE_REASON::REASON_USER));
        nvtest::spinFor(std::chrono::milliseconds(200));
        EXPECT_EQ(server.translation().connections().size(), 1u);
        EXPECT_TRUE(lines().empty());
    }
    std::vector<std::shared_ptr<OtResult>> lines() {
        std::vector<std::shared_ptr<OtResult>> out;
        for (const auto& r : rec->takeResults()) {
            if (auto line = std::dynamic_pointer_cast<OtResult>(r)) out.push_back(line);
        }
        return out;
    }
};

// The values go in as they are wherever the URL can hold them; only what it cannot (the blank) is
// encoded. The upgrade carries no header field beyond the handshake's.
TEST_F(TranslationSocketTest, UrlCarriesUserRecordAndToken) {
    translating();
    const auto& conn = server.translation().connections().back();
    EXPECT_TRUE(conn.valid) << conn.problem;
    EXPECT_EQ(conn.userId, "user 1");
    EXPECT_EQ(conn.recordId, "r-1");
    EXPECT_EQ(conn.token, "a+b/c=");
    EXPECT_EQ(conn.url, "/ot/pc/tarn/user/user%201/record/r-1?veskAuth=a+b/c=");
    const auto connect = rec->named("connect");
    for (const auto& e : connect) {
        EXPECT_EQ(e.a, 0);
        EXPECT_EQ(e.b, 0);
    }
    ASSERT_TRUE(stopAndWait());

    // Other meeting types open no translation socket.
    for (auto type : {NvMeetingType::NORMAL, NvMeetingType::OTHER}) {
        rec->events.clear();
        kit.meetingType = type;
        ASSERT_TRUE(start("plain"));
        ASSERT_TRUE(waitReady());
        ASSERT_TRUE(stopAndWait());
    }
    EXPECT_EQ(server.translation().connections().size(), 1u);
}

TEST_F(TranslationSocketTest, LinesAreCleanedAndDelivered) {
    translating();
    struct Case {
        const char* message;
        bool delivered;
        std::optional<std::string> text;
        std::optional<std::string> varText;
        std::int64_t role;
    };
    const Case cases[] = {
        {R"({"t":"hello","r":1})", true, "hello ", std::nullopt, 1},
        {R"({"v":"ab"})", true, std::nullopt, "ab ", 0},
        {R"j({"v":"say (ab)","fr":"cn"})j", true, std::nullopt, "say **", 0},
        {R"j({"t":"x (ab) y","v":"raw (z)","to":"en","b":3,"e":9})j", true, "x ** y ", "raw (z)", 0},
        {R"({"t":"","r":1})", true, "", std::nullopt, 1},
        {R"({"r":1})", false, std::nullopt, std::nullopt, 0},
        {"[1,2]", false, std::nullopt, std::nullopt, 0},
        {"plain", false, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        lines();
        ASSERT_TRUE(server.translation().sendToClient(c.message));
        ASSERT_TRUE(server.translation().sendToClient(R"({"v":"marker"})"));
        ASSERT_TRUE(nvtest::runUntil([&] {
            std::lock_guard lk(rec->mutex);
            return !rec->results.empty() &&
                   std::dynamic_pointer_cast<OtResult>(rec->results.back())->varText == std::optional<std::string>("marker ");
        }));
        auto got = lines();
        got.pop_back();
        ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
        if (!c.delivered) continue;
        EXPECT_EQ(got[0]->text, c.text);
        EXPECT_EQ(got[0]->varText, c.varText);
        EXPECT_EQ(got[0]->role, c.role);
        EXPECT_EQ(got[0]->isEof(), c.text.has_value());
    }
}

TEST_F(TranslationSocketTest, ReconnectAfterFailedAttemptsReportsItsConnectWithRetryCountZero) {
    translating();
    server.translation().refuseConnections(2);
    ASSERT_TRUE(server.translation().dropCurrent());
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(nvtest::runUntil([&] { return clock->pending() == 1; }));
        clock->advance(2499);
        EXPECT_EQ(clock->pending(), 1u);
        clock->advance(1);
    }
    ASSERT_TRUE(nvtest::runUntil([&] { return otConnects() == 2; }));
    int ot = 0;
    for (const auto& e : rec->named("connect")) {
        if (e.c == rawValue(NvWebSocketType::OT) && ++ot == 2) {
            EXPECT_EQ(e.b, 0) << "the count is cleared before the connect is reported";
        }
    }
    int otDisconnects = 0;
    for (const auto& e : rec->named("disconnect")) otDisconnects += e.b == rawValue(NvWebSocketType::OT);
    EXPECT_EQ(otDisconnects, 3);
    EXPECT_TRUE(kit.translateWebSocket()->isConnect());
}

TEST_F(TranslationSocketTest, NothingAfterStop) {
    translating();
    ASSERT_TRUE(server.translation().dropCurrent());  // a retry is now scheduled
    ASSERT_TRUE(nvtest::runUntil([&] { return clock->pending() == 1; }));
    ASSERT_TRUE(stopAndWait());
    clock->advance(10000);
    ASSERT_TRUE(mainQueueDone());  // the retry has run: a connection it opened would be asked for by now
    EXPECT_EQ(server.translation().connections().size(), 1u) << "the retry does nothing after the stop";
    EXPECT_FALSE(server.translation().hasOpenConnection());
    EXPECT_FALSE(kit.translateWebSocket()->hasRequest());
    lines();

    // A later ordinary meeting's resume does not reopen the old translation address.
    kit.meetingType = NvMeetingType::NORMAL;
    ASSERT_TRUE(start("plain"));
    ASSERT_TRUE(waitReady(2));
    pauseAndResumeLeaveTheOldTranslationAlone();
}

TEST_F(TranslationSocketTest, AStopFollowedAtOnceByAnOrdinaryMeetingStillClosesTheTranslationSocket) {
    translating();
    ASSERT_TRUE(kit.stop());
    kit.meetingType = NvMeetingType::NORMAL;
    ASSERT_TRUE(start("plain"));  // before the stop has completed
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1 && rec->count("ready") == 2; }));
    ASSERT_TRUE(nvtest::runUntil([&] { return !server.translation().hasOpenConnection(); }));
    EXPECT_FALSE(kit.translateWebSocket()->hasRequest());
    lines();
    server.speech().dropCurrent();  // the new meeting's repairs leave the old translation address alone
    ASSERT_TRUE(nvtest::runUntil([&] { return clock->pending() == 1; }));
    clock->advance(2500);
    ASSERT_TRUE(waitReady(3));
    pauseAndResumeLeaveTheOldTranslationAlone();
}

// Calls a function when the meeting has stopped, at once, before anything else runs.
class StopHook : public NvMeetingKitDelegate {
public:
    explicit StopHook(std::function<void()> f) : mF(std::move(f)) {}
    void onMeetingStopWithRoute(std::int64_t) override { mF(); }

private:
    std::function<void()> mF;
};

TEST_F(TranslationSocketTest, ClosedConnectionsOfAStoppedMeetingDeliverNothing) {
    translating();
    // The line goes out while the server's side is certainly still open: from the stop
    // notification, before the client's close can have reached the server.
    std::optional<bool> sent;
    auto hook = std::make_shared<StopHook>([&] { sent = server.translation().sendToClient(R"({"t":"late"})"); });
    kit.registerDelegate(hook);
    ASSERT_TRUE(stopAndWait());
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(*sent) << "the server's side was open when the line went out";
    ASSERT_TRUE(nvtest::runUntil([&] { return !server.translation().hasOpenConnection(); }));
    nvtest::spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(lines().empty());
}

// The socket only listens: through lines, pause and resume, a drop and its repair, audio and a
// device notice on the speech socket, and the stop, the server receives no frame from it.
TEST_F(TranslationSocketTest, TheClientSendsNothing) {
    translating();
    ASSERT_TRUE(server.translation().sendToClient(R"({"t":"hello","r":1})"));
    ASSERT_TRUE(nvtest::runUntil([&] { return !lines().empty(); }));
    write(5);
    NvNotificationCenter::defaultCenter().post(DeviceChangedNotification,
                                               {{"info", R"({"code":"20","data":{"deviceModel":"Heron","deviceName":"Heron Mic"}})"}});
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().textFrames().size() == 1; }));
    ASSERT_TRUE(kit.pause(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    ASSERT_TRUE(kit.resume(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    ASSERT_TRUE(server.translation().dropCurrent());
    ASSERT_TRUE(nvtest::runUntil([&] { return clock->pending() == 1; }));
    clock->advance(2500);
    ASSERT_TRUE(nvtest::runUntil([&] { return otConnects() == 2; }));
    ASSERT_TRUE(stopAndWait());
    ASSERT_TRUE(nvtest::runUntil([&] { return !server.translation().hasOpenConnection(); }));
    for (const auto& c : server.translation().connections()) EXPECT_TRUE(c.valid) << c.problem;
    EXPECT_EQ(server.translation().received(), std::vector<std::string>{});
}

}  // namespace
