#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "BackendTestSupport.h"
#include "Model/util/AppUtils.h"
#include "Model/cloud/FinishMeetingModel.h"
#include "NvCommonLib/MainQueue.h"
#include "nvtest/MainQueueDrain.h"

namespace {

using modeltest::BackendFixture;

// Collects what the two callbacks report. Both raise the same counter, so a request that answers
// twice, or with success and failure together, shows as more than one call. The callbacks keep a
// reference to it, so it must stay alive until the request has been answered.
struct Outcome {
    int calls = 0;
    std::optional<TovNetworkResult> result;
    std::string body;
    std::optional<std::string> error;
    bool done() const { return calls > 0; }
};

TovHttpSuccess onSuccess(Outcome& o) {
    return [&o](const TovNetworkResult& r, const std::string& body) {
        EXPECT_TRUE(MainQueue::isMainThread());
        ++o.calls;
        o.result = r;
        o.body = body;
    };
}
TovHttpFailure onFailure(Outcome& o) {
    return [&o](const std::string& e) {
        EXPECT_TRUE(MainQueue::isMainThread());
        ++o.calls;
        o.error = e;
    };
}

}  // namespace

TEST(AppUtilsTest, VersionCodeOfVersionTexts) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> code;
    };
    const Case cases[] = {{"1.2.3.45", 1020345}, {"2.0.1.7", 2000107}, {"1.2.3", 10203}, {"0.1.0.1", 10001}, {"7", 7},
                          {"1.x.3", std::nullopt}, {"", std::nullopt}, {"1..2", std::nullopt}, {"1.2.", std::nullopt},
                          {"-1.2", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(AppUtils::versionCodeOf(c.text), c.code) << c.text;
    EXPECT_EQ(AppUtils::getVersionCode(), AppUtils::versionCodeOf(AppUtils::getAppVersion()).value_or(-1));
    // Rules out -1, the answer for an unreadable version, which the line above would accept.
    EXPECT_GT(AppUtils::getVersionCode(), 0);
}

// Members that have no value are left out of the JSON instead of being written as null, so the
// fresh model lacks fileSize, duration and accurateConvert. For a meeting the size follows from
// the duration at 64 bytes per millisecond: 60000 * 64 = 3840000. The comparison is between parsed
// values, so the order of keys does not matter.
TEST(FinishMeetingModelTest, FreshAndFilledModelsAsJson) {
    const nlohmann::json fresh = FinishMeetingModel();
    EXPECT_EQ(fresh, nlohmann::json::parse(R"({"voiceFormat":"wav","objectId":"","needNoticeWs":false,"mediaSource":"oss",
        "sourceVoiceFormat":"mp3","storageType":2})"));
    const nlohmann::json filled = FinishMeetingModel::forMeeting(60000, "obj-1");
    EXPECT_EQ(filled, nlohmann::json::parse(R"({"fileSize":3840000,"voiceFormat":"wav","duration":60000,"objectId":"obj-1",
        "needNoticeWs":true,"mediaSource":"oss","sourceVoiceFormat":"mp3","accurateConvert":false,"storageType":2})"));
    EXPECT_EQ(filled.get<FinishMeetingModel>().fileSize, 3840000);
}

// Who the report names: the user stored with the meeting first, then the logged-in user; the auth
// header only with a token; the session's headers always.
TEST_F(BackendFixture, FinishReportHeaderRules) {
    // One combination of logged-in user and meeting user, with the two headers expected from it.
    // An empty userId or auth means that the header must be absent, not blank.
    struct Case {
        const char* name;
        std::optional<std::string> loggedIn;
        std::optional<UserInfoModel> meetingUser;
        std::optional<std::string> userId;
        std::optional<std::string> auth;
    };
    const Case cases[] = {
        {"meeting user with token and id", R"({"userId":99,"QOLA-VESK-AUTH":"now"})", UserInfoModel{"tok-a", "138", 7}, "7", "tok-a"},
        {"meeting user without id takes the logged-in id", R"({"userId":99})", UserInfoModel{"tok-b", std::nullopt, std::nullopt},
         "99", "tok-b"},
        {"meeting user without token", R"({"userId":99})", UserInfoModel{std::nullopt, "138", 5}, "5", std::nullopt},
        {"nobody at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loggedIn) {
            logIn(*c.loggedIn);
        } else {
            // The login would otherwise carry over from the case before, and "nobody at all" would
            // report user 99.
            TovUserInfoManager::clearUserInfo();
        }
        Outcome o;
        FinishMeetingRequest::send(FinishMeetingModel::forMeeting(60000, "obj"), "rec-1", c.meetingUser, onSuccess(o),
                                   onFailure(o));
        ASSERT_TRUE(nvtest::runUntil([&] { return o.done(); }));
        ASSERT_TRUE(o.result) << o.error.value_or("");
        EXPECT_EQ(*o.result, (TovNetworkResult{true, TovNetErrorCode::Success}));
        // Requests pile up over the cases; the latest belongs to this one because the loop waits
        // for each answer.
        const auto& req = server.backend().finishRequests().back();
        EXPECT_EQ(req.problem, "");
        EXPECT_EQ(req.headers.get("userId"), c.userId);
        EXPECT_EQ(req.headers.get("QOLA-VESK-AUTH"), c.auth);
        EXPECT_EQ(req.headers.get("appVersion"), std::to_string(AppUtils::getVersionCode()));
        EXPECT_EQ(req.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(req.headers.get("recordId"), "rec-1");
        EXPECT_EQ(nlohmann::json::parse(req.body), nlohmann::json(FinishMeetingModel::forMeeting(60000, "obj")));
    }
    // One request per case: nothing was sent twice, and nobody being logged in does not hold a
    // report back.
    EXPECT_EQ(server.backend().finishRequests().size(), std::size(cases));
}

// An id given by the caller wins over the logged-in one, 5 over 99. Passing no model must give an
// empty body, not "{}" or "null", while the content type is still sent.
TEST_F(BackendFixture, CallerUserIdIsKeptAndNoModelSendsNoBody) {
    logIn(R"({"userId":99})");
    StandInRequest seen;
    server.addRoute(CloudServer::Listener::Https, "POST", "/asr/healthz", [&](const StandInRequest& r, StandInReply& reply) {
        seen = r;
        reply.body = R"({"code":"0"})";
    });
    Outcome o;
    HttpRequest::shared().post(TovAPI::checkIPAddress, std::nullopt, {{"userId", "5"}}, onSuccess(o), onFailure(o));
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done(); }));
    ASSERT_TRUE(o.result);
    EXPECT_EQ(seen.headers.get("userId"), "5");
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(checkHeaderFields(seen.headers, {{"Content-Type", std::string("application/json")}, {"appVersion", std::nullopt, true},
                                               {"userId", std::string("5")}},
                                false),
              "");
}

// Replies the check judges, and replies that are failures whatever their status.
TEST_F(BackendFixture, RepliesReachSuccessOrFailure) {
    // One reply of the server and what should become of it. A verdict means the success callback
    // was called, even when that verdict is a negative one.
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<TovNetworkResult> verdict;  // none: failure
    };
    // The code in the body decides, not the HTTP status: it has to be the text "0", so the number
    // 0 is an error, and a 500 with a known code still gets its own verdict. A missing body is
    // accepted for 204 and 205, where none is allowed, and judged an error; with 200 it goes to
    // the failure callback, as does text that is not complete JSON.
    const Case cases[] = {
        {"code 0", 200, R"({"code":"0"})", TovNetworkResult{true, TovNetErrorCode::Success}},
        {"numeric code", 200, R"({"code":0})", TovNetworkResult{false, TovNetErrorCode::Error}},
        {"500 with a known code", 500, R"({"code":"201632"})", TovNetworkResult{false, TovNetErrorCode::TokenInvalid}},
        {"a JSON fragment", 200, R"("text")", TovNetworkResult{false, TovNetErrorCode::Error}},
        {"204 without body", 204, "", TovNetworkResult{false, TovNetErrorCode::Error}},
        {"205 without body", 205, "", TovNetworkResult{false, TovNetErrorCode::Error}},
        {"200 without body", 200, "", std::nullopt},
        {"plain text", 200, "all good", std::nullopt},
        {"truncated JSON", 200, R"({"code":"0")", std::nullopt},
    };
    // The route reads the current case through this index. It may only move on once the answer has
    // arrived, which the wait in the loop ensures.
    std::size_t index = 0;
    server.addRoute(CloudServer::Listener::Https, "POST", "/reply", [&](const StandInRequest&, StandInReply& reply) {
        reply.status = cases[index].status;
        reply.body = cases[index].body;
    });
    for (; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        Outcome o;
        HttpRequest::shared().request(server.httpsBase() + "/reply", nlohmann::json::object(), {}, "POST", onSuccess(o), onFailure(o));
        ASSERT_TRUE(nvtest::runUntil([&] { return o.done(); }));
        ASSERT_TRUE(nvtest::drainMainQueue());  // a second answer would have been posted with the first
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.result, c.verdict);
        if (!c.verdict) {
            EXPECT_FALSE(o.error.value_or("").empty());
        }
    }
}

// The request is turned down before it is sent: the failure callback gets its text and the server
// sees nothing.
TEST_F(BackendFixture, NoNetworkIsAFailureWithoutARequest) {
    monitor->current = TovNetworkStatus::NotReachable;
    Outcome o;
    FinishMeetingRequest::send(FinishMeetingModel::forMeeting(1000, "obj"), "rec", UserInfoModel{"t", "1", 1}, onSuccess(o),
                               onFailure(o));
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done(); }));
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.error, "The network is not reachable.");
    EXPECT_TRUE(server.backend().finishRequests().empty());
}

TEST_F(BackendFixture, ListenerStoresReportedStatus) {
    std::vector<std::int32_t> seen;
    HttpRequest::shared().startNetworkListener([&](std::int32_t raw) { seen.push_back(raw); });
    // The listener is attached with a delay. A status reported before that would reach nobody, so
    // the test waits for the watcher first.
    ASSERT_TRUE(nvtest::runUntil([&] { return !monitor->watchers.empty(); }));
    monitor->report(TovNetworkStatus::NotReachable);
    // Asked right after the report, with no main queue run in between: the status must already be
    // stored when report() returns.
    EXPECT_EQ(HttpRequest::shared().currentNetworkStatus(), TovNetworkStatus::NotReachable);
    monitor->report(TovNetworkStatus::ViaWWAN);
    EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 1}));
}

// GIO's own monitor lets a request to the loopback stand-in through.
TEST_F(BackendFixture, SystemMonitorReachesLoopback) {
    // Passing null takes out the fixture's fake monitor and leaves the choice to the system's own.
    HttpRequest::shared().setNetworkMonitor(nullptr);
    Outcome o;
    FinishMeetingRequest::send(FinishMeetingModel::forMeeting(1000, "obj"), "rec", UserInfoModel{"t", "1", 1}, onSuccess(o),
                               onFailure(o));
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done(); }));
    EXPECT_TRUE(o.result) << o.error.value_or("");
}

// A reply that never comes ends in failure once the session's time-out (45 s unless set) has passed,
// not before.
TEST_F(BackendFixture, StalledReplyTimesOut) {
    EXPECT_EQ(HttpRequest::shared().timeout(), std::chrono::seconds(45));
    server.addRoute(CloudServer::Listener::Https, "POST", "/stall", [](const StandInRequest&, StandInReply& reply) {
        reply.body = R"({"code":"0"})";
        reply.transfer.stallAfter = 0;
    });
    // Short, so that the test need not sit through the usual 45 seconds.
    const auto timeout = std::chrono::seconds(2);
    HttpRequest::shared().setTimeout(timeout);
    // Puts the usual time-out back even when a failed ASSERT leaves the test early; later tests
    // use the same shared object and would otherwise give up after 2 seconds.
    struct Restore {
        ~Restore() { HttpRequest::shared().setTimeout(HttpRequest::timeoutInterval); }
    } restore;
    Outcome o;
    // Taken before the request starts, so the measured time cannot come out shorter than the real
    // wait.
    const auto start = std::chrono::steady_clock::now();
    HttpRequest::shared().request(server.httpsBase() + "/stall", std::nullopt, {}, "POST", onSuccess(o), onFailure(o));
    // The 60 seconds are only an upper limit for a hanging test. The lower bound that matters is
    // checked on the next line.
    ASSERT_TRUE(nvtest::runUntil([&] { return o.done(); }, std::chrono::seconds(60)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.error, "The request timed out.");
}
