// The finish report of ended meetings against the cloud stand-in's finish endpoint, with the
// pending rows in a real SQLite file and the page's stop answer through the real bridge.
#include <cstdio>
#include <cstdlib>

#include "Model/store/MeetingHistoryDB.h"
#include "Model/util/TovGCDTimerTool.h"
#include "Model/store/TovMeetingInfoManager.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCloudStandIn/BackendService.h"
#include "NvCommonLib/LmTimerService.h"
#include "PageBridgeFixture.h"
#include "nvtest/MainQueueDrain.h"

namespace {

using Json = nlohmann::json;
using Reply = BackendService::ScriptedReply;

constexpr const char* TOKEN = "tok-SECRET-4711";
constexpr const char* FAILURE_TIMER = MeetingBridge::FAILURE_TIMER_NAME;

// Pending rows keep their tokens in the Secret Service, which can be slow to answer on a test
// machine (its unlock prompt has no display): waits get a wider bound here.
bool eventually(const std::function<bool()>& condition) { return nvtest::runUntil(condition, std::chrono::seconds(30)); }

Reply code(const std::string& c) { return {200, R"({"code":")" + c + R"(","msg":"scripted"})"}; }
Reply notJson() { return {502, "<html><body>Bad Gateway</body></html>", "text/html"}; }
Reply cut() {
    Reply r;
    r.dropConnection = true;
    return r;
}

struct ReplyCase {
    const char* what;
    std::vector<Reply> replies;
    bool isHistory;
    std::size_t sends;
    bool rowKept;
    bool pageAnswer;
    std::optional<bool> completion;  // what the close flow's completion was told, if anything
    bool documentList;
    bool historyUpload;
    bool timer;
};

class FinishReportTest : public PageBridgeFixture {
protected:
    void SetUp() override {
        clock = std::make_shared<LmVirtualTimerService>();
        LmTimerService::setShared(clock);
        PageBridgeFixture::SetUp();
        MeetingBridge::setHistoryUploader([this] { ++historyUploads; });
    }
    void TearDown() override {
        TovGCDTimerTool::shared().cancelTimer(FAILURE_TIMER);
        MeetingBridge::setHistoryUploader({});
        PageBridgeFixture::TearDown();
        LmTimerService::setShared(nullptr);
    }

    void openReady() {
        ASSERT_NO_FATAL_FAILURE(openWithBridges());
        // Stands for the page's "stopMeeting": keeps the page's answer as the stop answer.
        ctrl->bridge()->registerHandler("stopProbe", [this](const Json&, const NvJSBridge::Respond& respond) {
            meeting->setStopMeetingJSResponseCallback(respond);
        });
        login(77, TOKEN);
    }
    static void login(std::int64_t userId, const std::string& token) {
        ASSERT_TRUE(TovUserInfoManager::saveUserInfo(Json{{"QOLA-VESK-AUTH", token}, {"userId", userId}, {"mobile", "13800000000"}}));
    }
    static void storeMeeting(const std::string& recordId, std::int64_t duration) {
        ASSERT_TRUE(TovMeetingInfoManager::saveMeetingInfo(Json{{"recordId", recordId}, {"objectId", "obj/" + recordId}}));
        ASSERT_TRUE(TovMeetingInfoManager::saveMeetingDuration(duration));
    }
    static std::vector<std::string> pendingIds() {
        std::vector<std::string> ids;
        for (const auto& row : MeetingHistoryDB::sharedInstance().queryAll()) ids.push_back(row.recordId);
        return ids;
    }
    const std::vector<BackendService::FinishRequest>& requests() { return server.backend().finishRequests(); }
    std::vector<std::string> sentIds(std::size_t from = 0) {
        std::vector<std::string> ids;
        for (std::size_t i = from; i < requests().size(); ++i) ids.push_back(requests()[i].headers.get("recordId").value_or("?"));
        return ids;
    }
    bool waitForRequests(std::size_t n) {
        return eventually([&] { return requests().size() >= n; });
    }
    // Waits until every send so far has had its reply or its failure handled, and the main queue has
    // run what those handlers posted. A handler makes its next send at once, so from here nothing
    // more goes out before the retry timer's next tick: the checks that nothing more happens follow.
    void settle() {
        ASSERT_TRUE(eventually([&] {
            const std::string log = logText();
            return occurrences(log, "JSBridgeImpl post FinishMeeting request parameters: ") ==
                   occurrences(log, "JSBridgeImpl post FinishMeeting end. response") +
                       occurrences(log, "JSBridgeImpl post FinishMeeting error: ");
        }));
        ASSERT_TRUE(nvtest::drainMainQueue(std::chrono::seconds(30)));
    }
    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    int stopEvents() {
        int n = 0;
        for (const auto& e : eventsNamed("monitor")) n += e["data"]["event"] == "evt_asrsw_stop";
        return n;
    }

    // Each case: a meeting ends while the close flow and the page wait for its report.
    void runReplyCases(const std::vector<ReplyCase>& cases) {
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            MeetingHistoryDB::sharedInstance().deleteAll();
            TovGCDTimerTool::shared().cancelTimer(FAILURE_TIMER);
            historyUploads = 0;
            const std::size_t before = requests().size();
            const std::size_t documentsBefore = eventsNamed("updateDocumentList").size();
            const int stopsBefore = stopEvents();
            server.backend().scriptFinishReplies(c.replies);
            const std::string id = std::to_string(5000 + n++);
            storeMeeting(id, 90000);
            std::vector<bool> completions;
            MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_CLOSE_APP,
                                          [&completions, id](bool ok, const MeetingInfo& info) {
                                              if (!info.recordId.empty()) {
                                                  EXPECT_EQ(info.recordId, id);
                                              }
                                              completions.push_back(ok);
                                          });
            meeting->setStopMeetingJSResponseCallback({});
            const int probe = startCall("stopProbe", "{}");
            ASSERT_TRUE(eventually([&] { return static_cast<bool>(meeting->stopMeetingJSResponseCallback()); }));
            meeting->finishMeeting(c.isHistory);
            // The stored meeting is now a row and no longer stored as the running meeting.
            EXPECT_EQ(TovMeetingInfoManager::getMeetingInfo(), "");
            ASSERT_TRUE(waitForRequests(before + c.sends));
            if (!c.isHistory) {
                ASSERT_TRUE(eventually([&] { return !answerOf(probe).is_null(); }));
                EXPECT_EQ(answerOf(probe)["data"], Json(c.pageAnswer));
            }
            ASSERT_TRUE(eventually([&] { return c.rowKept == !pendingIds().empty() && (!c.historyUpload || historyUploads > 0); }));
            ASSERT_NO_FATAL_FAILURE(settle());
            EXPECT_EQ(requests().size(), before + c.sends);
            // The page's events travel on after the handlers: waited for, then counted exactly.
            EXPECT_TRUE(eventually([&] { return stopEvents() - stopsBefore >= static_cast<int>(c.sends); }));
            EXPECT_EQ(stopEvents() - stopsBefore, static_cast<int>(c.sends));
            EXPECT_EQ(pendingIds(), c.rowKept ? std::vector<std::string>{id} : std::vector<std::string>{});
            EXPECT_EQ(completions, c.completion ? std::vector<bool>{*c.completion} : std::vector<bool>{});
            if (c.documentList) {
                EXPECT_TRUE(eventually([&] { return eventsNamed("updateDocumentList").size() > documentsBefore; }));
            }
            EXPECT_EQ(eventsNamed("updateDocumentList").size() - documentsBefore, c.documentList ? 1u : 0u);
            EXPECT_EQ(historyUploads, c.historyUpload ? 1 : 0);
            EXPECT_EQ(TovGCDTimerTool::shared().timerExists(FAILURE_TIMER), c.timer);
            // Each send is the same conforming report with the meeting user's token.
            for (std::size_t i = before; i < requests().size(); ++i) {
                const auto& r = requests()[i];
                EXPECT_EQ(r.problem, "");
                EXPECT_EQ(r.headers.get("QOLA-VESK-AUTH"), std::optional<std::string>(TOKEN));
                EXPECT_EQ(r.headers.get("userId"), std::optional<std::string>("77"));
                const auto body = Json::parse(r.body);
                EXPECT_EQ(body["fileSize"], 5760000);
                EXPECT_EQ(body["duration"], 90000);
                EXPECT_EQ(body["objectId"], "obj/" + id);
                EXPECT_EQ(body["needNoticeWs"], true);
                EXPECT_EQ(body["accurateConvert"], false);
            }
            MeetingBridge::clearStopMeetingCompletion();  // an unanswered one is told false now
            completions.clear();
        }
        // The token never reaches the log.
        const std::string log = logText();
        EXPECT_NE(log.find("JSBridgeImpl post FinishMeeting request parameters: "), std::string::npos);
        EXPECT_EQ(log.find(TOKEN), std::string::npos);
    }

    std::shared_ptr<LmVirtualTimerService> clock;
    int historyUploads = 0;
};

TEST_F(FinishReportTest, RepliesSettleOrKeepTheRow) {
    ASSERT_NO_FATAL_FAILURE(openReady());
    runReplyCases({
        {"0", {code("0")}, false, 1, false, true, true, false, true, false},
        {"0 history", {code("0")}, true, 1, false, false, std::nullopt, true, true, false},
        {"201602", {code("201602")}, false, 1, false, false, std::nullopt, false, true, false},
        {"201694", {code("201694")}, false, 1, false, false, std::nullopt, false, true, false},
        {"4011", {code("4011")}, false, 1, true, false, std::nullopt, false, false, false},
        {"201630", {code("201630")}, false, 1, true, false, std::nullopt, false, false, false},
        {"201632", {code("201632")}, false, 1, true, false, std::nullopt, false, false, false},
        {"201633", {code("201633")}, false, 1, true, false, std::nullopt, false, false, true},
        {"-1", {code("-1")}, false, 1, true, false, std::nullopt, false, false, true},
        {"unknown code", {code("12345")}, false, 1, true, false, std::nullopt, false, false, true},
        {"code as number", {{200, R"({"code":0})"}}, false, 1, true, false, std::nullopt, false, false, true},
    });
}

TEST_F(FinishReportTest, FailedSendsGoAgainThreeTimesThenWaitForTheTimer) {
    ASSERT_NO_FATAL_FAILURE(openReady());
    runReplyCases({
        {"not JSON four times", {notJson(), notJson(), notJson(), notJson()}, false, 4, true, false, std::nullopt, false, false, true},
        {"cut four times", {cut(), cut(), cut(), cut()}, false, 4, true, false, std::nullopt, false, false, true},
        {"three failures then 0", {cut(), notJson(), cut(), code("0")}, false, 4, false, true, true, false, true, false},
        {"three failures then -1", {cut(), cut(), cut(), code("-1")}, false, 4, true, false, false, false, false, true},
    });
}

TEST_F(FinishReportTest, RowsGoOldestFirstAndAKeptRowWaitsForTheTimer) {
    ASSERT_NO_FATAL_FAILURE(openReady());
    auto& db = MeetingHistoryDB::sharedInstance();
    const std::string oldUser = Json{{"QOLA-VESK-AUTH", "expired-token"}, {"userId", 77}}.dump();
    const std::string otherUser = Json{{"QOLA-VESK-AUTH", "other-token"}, {"userId", 88}}.dump();
    ASSERT_TRUE(db.insert(MeetingInfo::initWithRecordId("900", "o900", oldUser, 1000, 64000)));
    ASSERT_TRUE(db.insert(MeetingInfo::initWithRecordId("100", "o100", otherUser, 2000, 128000)));
    ASSERT_TRUE(db.insert(MeetingInfo::initWithRecordId("500", "o500", "{}", 0, 0)));
    // The oldest row is kept, the next settled, the last kept.
    server.backend().scriptFinishReplies({code("-1"), code("0"), code("201633")});
    EXPECT_TRUE(meeting->checkHasNoUploadHistory());
    ASSERT_TRUE(waitForRequests(3));
    ASSERT_TRUE(eventually([&] { return pendingIds() == std::vector<std::string>{"900", "500"}; }));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(sentIds(), (std::vector<std::string>{"900", "100", "500"}));
    // The kept rows wait for the timer: nothing more goes out meanwhile.
    EXPECT_TRUE(TovGCDTimerTool::shared().timerExists(FAILURE_TIMER));
    EXPECT_EQ(historyUploads, 0);
    // Tokens: the same user's current token replaces the expired one; another user's stays.
    EXPECT_EQ(requests()[0].headers.get("QOLA-VESK-AUTH"), std::optional<std::string>(TOKEN));
    EXPECT_EQ(requests()[1].headers.get("QOLA-VESK-AUTH"), std::optional<std::string>("other-token"));
    EXPECT_EQ(requests()[1].headers.get("userId"), std::optional<std::string>("88"));
    EXPECT_FALSE(requests()[2].headers.has("QOLA-VESK-AUTH"));
    EXPECT_EQ(requests()[2].headers.get("userId"), std::optional<std::string>("77"));  // the logged-in user's

    clock->advance(59999);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(requests().size(), 3u);
    // One interval on, the timer sends the rows again, oldest first; the replies settle them.
    server.backend().scriptFinishReplies({code("-1"), code("0")});
    clock->advance(1);
    ASSERT_TRUE(waitForRequests(5));
    ASSERT_TRUE(eventually([&] { return pendingIds() == std::vector<std::string>{"900"}; }));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(sentIds(3), (std::vector<std::string>{"900", "500"}));
    clock->advance(60000);
    ASSERT_TRUE(waitForRequests(6));
    ASSERT_TRUE(eventually([&] { return pendingIds().empty() && historyUploads == 1; }));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(sentIds(5), (std::vector<std::string>{"900"}));
    // The empty table stopped the timer.
    EXPECT_FALSE(TovGCDTimerTool::shared().timerExists(FAILURE_TIMER));
    clock->advance(120000);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(requests().size(), 6u);
    EXPECT_FALSE(meeting->checkHasNoUploadHistory());
}

TEST_F(FinishReportTest, TheStopAnswerBelongsToTheStoppedMeetingOnly) {
    ASSERT_NO_FATAL_FAILURE(openReady());
    auto& db = MeetingHistoryDB::sharedInstance();
    ASSERT_TRUE(db.insert(MeetingInfo::initWithRecordId("1", "o1", "{}", 1000, 64000)));
    std::vector<std::pair<bool, std::string>> completions;
    MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_CLOSE_APP,
                                  [&](bool ok, const MeetingInfo& info) { completions.emplace_back(ok, info.recordId); });
    const int probe = startCall("stopProbe", "{}");
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(meeting->stopMeetingJSResponseCallback()); }));
    // A leftover row's report settles first: it answers neither the page nor the close flow.
    server.backend().scriptFinishReplies({code("0")});
    EXPECT_TRUE(meeting->checkHasNoUploadHistory());
    ASSERT_TRUE(eventually([&] { return pendingIds().empty(); }));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(answerOf(probe).is_null());
    EXPECT_TRUE(completions.empty());
    // The stopped meeting's own report answers both, once.
    storeMeeting("2", 3000);
    server.backend().scriptFinishReplies({code("201602")});
    meeting->finishMeeting(false);
    ASSERT_TRUE(eventually([&] { return !answerOf(probe).is_null(); }));
    EXPECT_EQ(answerOf(probe)["data"], Json(false));
    // 201602 at the first send does not end the close flow's wait; the completion stays for its meeting.
    EXPECT_TRUE(completions.empty());
    EXPECT_TRUE(MeetingBridge::hasStopMeetingCompletion());
    // A later report of another meeting does not touch them.
    ASSERT_TRUE(db.insert(MeetingInfo::initWithRecordId("3", "o3", "{}", 1000, 64000)));
    server.backend().scriptFinishReplies({code("0")});
    EXPECT_TRUE(meeting->checkHasNoUploadHistory());
    ASSERT_TRUE(eventually([&] { return pendingIds().empty(); }));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(completions.empty());
    MeetingBridge::clearStopMeetingCompletion();
    EXPECT_EQ(completions, (std::vector<std::pair<bool, std::string>>{{false, ""}}));
}

TEST_F(FinishReportTest, AStalledReplyHoldsTheRowUntilTheConnectionEnds) {
    ASSERT_NO_FATAL_FAILURE(openReady());
    storeMeeting("77001", 60000);
    Reply stalled = code("0");
    stalled.transfer.stallAfter = 0;
    server.backend().scriptFinishReplies({stalled});
    const int probe = startCall("stopProbe", "{}");
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(meeting->stopMeetingJSResponseCallback()); }));
    meeting->finishMeeting(false);
    ASSERT_TRUE(waitForRequests(1));
    // A stalled reply has no later event to wait for: it is held for a while by the clock.
    nvtest::spinFor(std::chrono::milliseconds(700));
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_TRUE(answerOf(probe).is_null());
    EXPECT_EQ(pendingIds(), std::vector<std::string>{"77001"});
    // The back end goes away: the stalled send fails, the three resends are refused.
    server.stop();
    ASSERT_TRUE(eventually([&] { return !answerOf(probe).is_null(); }));
    EXPECT_EQ(answerOf(probe)["data"], Json(false));
    EXPECT_EQ(pendingIds(), std::vector<std::string>{"77001"});
    EXPECT_TRUE(TovGCDTimerTool::shared().timerExists(FAILURE_TIMER));
    EXPECT_EQ(stopEvents(), 4);
}

// Writes pending rows in a process of its own that cannot reach the back end, then ends.
TEST(FinishReportChild, LeavesRowsBehind) {
    if (!std::getenv("NV_FINISH_CHILD")) GTEST_SKIP() << "runs as a child of PendingRowsAfterARestart";
    nvtest::ScopedEnv unreachable("CANTORADESK_HOST_PRORELEASE", std::string("127.0.0.1:1"));
    auto b = std::make_shared<MeetingBridge>();
    for (const char* id : {"301", "302"}) {
        ASSERT_TRUE(TovMeetingInfoManager::saveMeetingInfo(Json{{"recordId", id}, {"objectId", std::string("o") + id}}));
        ASSERT_TRUE(TovMeetingInfoManager::saveMeetingDuration(4000));
        b->finishMeeting(false);
    }
    ASSERT_TRUE(eventually([] { return TovGCDTimerTool::shared().timerExists(MeetingBridge::FAILURE_TIMER_NAME); }));
    std::printf("rows:%zu\n", MeetingHistoryDB::sharedInstance().queryAll().size());
}

TEST_F(FinishReportTest, PendingRowsAfterARestart) {
    login(77, TOKEN);
    const auto out = nvtest::runThisTest("FinishReportChild.LeavesRowsBehind", "NV_FINISH_CHILD", "1");
    ASSERT_TRUE(out);
    ASSERT_NE(out->find("rows:2"), std::string::npos) << *out;
    ASSERT_NO_FATAL_FAILURE(openReady());
    EXPECT_EQ(pendingIds(), (std::vector<std::string>{"301", "302"}));
    EXPECT_TRUE(meeting->checkHasNoUploadHistory());
    ASSERT_TRUE(waitForRequests(2));
    ASSERT_TRUE(eventually([&] { return pendingIds().empty() && historyUploads == 1; }));
    EXPECT_EQ(sentIds(), (std::vector<std::string>{"301", "302"}));
    for (const auto& r : requests()) {
        EXPECT_EQ(r.problem, "");
        EXPECT_EQ(r.headers.get("QOLA-VESK-AUTH"), std::optional<std::string>(TOKEN));
        EXPECT_EQ(Json::parse(r.body)["fileSize"], 256000);
    }
    EXPECT_EQ(logText().find(TOKEN), std::string::npos);
}

}  // namespace

// The report queue on its own: what each outcome reaches through its hooks, with no page or bridge.
TEST_F(FinishReportTest, TheQueueReachesTheStopFlowThroughItsHooks) {
    login(77, TOKEN);
    struct Case {
        const char* what;
        bool isHistory;
        Reply reply;
        std::optional<bool> answer;      // what the page's stop answer was told
        std::optional<bool> completion;  // what the close flow's completion was told
        int documentLists;
        int uploads;
        bool timer;
    };
    const std::vector<Case> cases = {
        {"the stopped meeting's report settles", false, code("0"), true, true, 0, 1, false},
        {"a leftover meeting's report settles", true, code("0"), std::nullopt, std::nullopt, 1, 1, false},
        {"the stopped meeting's row is kept", false, code("12345"), false, std::nullopt, 0, 0, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeetingHistoryDB::sharedInstance().deleteAll();
        TovGCDTimerTool::shared().cancelTimer(FAILURE_TIMER);
        std::optional<bool> answer;
        std::optional<bool> completion;
        std::string bound;
        int documentLists = 0;
        int uploads = 0;
        auto queue = std::make_shared<FinishReportQueue>(FinishReportQueue::Hooks{
            .takeStopCompletion = [&](const std::string& id) -> FinishReportQueue::StopCompletion {
                if (id != bound) return {};
                return [&](bool ok, const MeetingInfo&) { completion = ok; };
            },
            .bindStopCompletion = [&](const std::string& id) { bound = id; },
            .updateDocumentList = [&] { ++documentLists; },
            .historyUpload = [&] { ++uploads; },
        });
        queue->setStopAnswer([&](const Json& ok) { answer = ok.get<bool>(); });
        const std::size_t before = requests().size();
        server.backend().scriptFinishReplies({c.reply});
        const std::string id = std::to_string(6000 + n++);
        storeMeeting(id, 30000);
        queue->finishMeeting(c.isHistory);
        ASSERT_TRUE(waitForRequests(before + 1));
        ASSERT_TRUE(eventually([&] { return c.timer ? TovGCDTimerTool::shared().timerExists(FAILURE_TIMER) : uploads > 0; }));
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(completion, c.completion);
        EXPECT_EQ(bound, c.isHistory ? "" : id);
        EXPECT_EQ(documentLists, c.documentLists);
        EXPECT_EQ(uploads, c.uploads);
        EXPECT_EQ(pendingIds(), c.timer ? std::vector<std::string>{id} : std::vector<std::string>{});
        // The stop answer goes once: a later report does not find it.
        EXPECT_EQ(static_cast<bool>(queue->stopAnswer()), c.isHistory);
    }
}
