/*
 * Feeds framed JSON requests to the auto-test interpreter and compares the calls it makes and the
 * replies it sends with exact expectations. The fixture swaps meetings, players and audio for
 * hooks that record their call and, where an answer comes later, keep the callback so a test can
 * fire it by hand. Hooks, reply callback and test body share their lists under one mutex, which
 * has to be free whenever the interpreter runs. The closing tests use the manager without the
 * interpreter and check how launch arguments and a configuration file switch auto-test mode on,
 * and what follows from that.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "AutoTest/AutoTestCommander.h"
#include "AutoTest/AutoTestManager.h"
#include "AutoTest/AutoTestResultWriter.h"
#include "AutoTest/AutoTestSocketServer.h"
#include "NvCommonLib/FileUtils.h"
#include "NvMeetingKit/AsrResult.h"
#include "NvMeetingKit/OtResult.h"
#include "nvtest/NvTest.h"

namespace {

// The interpreter alone, its replies collected, the bridges and players recorded.
class Commander : public ::testing::Test {
protected:
    void SetUp() override {
        AutoTestCommander::Hooks hooks;
        hooks.startMeeting = [this](AutoTestCommander::StartCallback s, AutoTestCommander::ReadyCallback) {
            record("startMeeting");
            // record() takes mLock itself and std::mutex is not recursive, so this lock has to
            // come after the call. The stop and pause hooks below follow the same order.
            std::lock_guard lock(mLock);
            onStart = std::move(s);
        };
        hooks.pauseMeeting = [this] { record("pauseMeeting"); };
        hooks.resumeMeeting = [this] { record("resumeMeeting"); };
        // Completions are kept in order of arrival and not called, so a stop stays open until a
        // test ends it. Index 0 is the older of two stops.
        hooks.stopMeeting = [this](AutoTestCommander::StopCompletion c) {
            record("stopMeeting");
            std::lock_guard lock(mLock);
            stops.push_back(std::move(c));
        };
        // Keeps the page's status channel, which lets a test report playback states long after the
        // pause request was answered.
        hooks.playerPause = [this](AutoTestCommander::StatusCallback s) {
            record("playerPause");
            std::lock_guard lock(mLock);
            status = std::move(s);
        };
        hooks.playerPlay = [this](AutoTestCommander::StatusCallback) { record("playerPlay"); };
        hooks.playerSeekTo = [this](std::int64_t time, AutoTestCommander::StatusCallback) {
            record("seek " + std::to_string(time));
        };
        // The answer is always false, which is why the play_extaudio rows expect code 1000 even
        // when a path is given.
        hooks.playExtAudio = [this](const std::string& path, const std::string& name) {
            record("play " + path + "|" + name);
            return false;
        };
        hooks.pauseExtAudio = [this] { record("pauseExt"); };
        hooks.resumeExtAudio = [this] { record("resumeExt"); };
        hooks.stopExtAudio = [this] { record("stopExt"); };
        // With no user to report, get_user_info has to fall back to an error reply with userId "0"
        // and an empty token.
        hooks.userInfo = [] { return std::optional<UserInfoModel>(); };
        commander.setHooks(hooks);
        // Takes mLock on its own, so a test must not hold the lock while it does something that
        // can produce a reply.
        commander.setRespCallback([this](const std::string& reply) {
            std::lock_guard lock(mLock);
            replies.push_back(reply);
        });
    }

    void record(const std::string& call) {
        std::lock_guard lock(mLock);
        calls.push_back(call);
    }
    // Sends one request and returns the calls and replies it made.
    std::pair<std::vector<std::string>, std::vector<std::string>> run(const std::string& request) {
        {
            // The inner scope frees the lock before the request goes in. Held any longer, it would
            // block the first hook that records a call.
            std::lock_guard lock(mLock);
            calls.clear();
            replies.clear();
        }
        // A request travels between "^" and "$". Results are read only after drain(), so the
        // comparison counts on the request having been handled by then.
        commander.receive("^" + request + "$");
        commander.drain();
        std::lock_guard lock(mLock);
        return {calls, replies};
    }

    // Members are built in this order and destroyed in reverse: the user directories are in place
    // before the manager exists, and the commander, which holds the manager's address, goes before
    // the manager does.
    nvtest::ScopedUserDirs dirs;
    AutoTestManager manager{0};
    AutoTestCommander commander{&manager};
    std::mutex mLock;
    std::vector<std::string> calls;
    std::vector<std::string> replies;
    AutoTestCommander::StartCallback onStart;
    std::vector<AutoTestCommander::StopCompletion> stops;
    // Holds just the latest callback, since each pause request overwrites it.
    AutoTestCommander::StatusCallback status;
};

// Builds the plain success reply. Replies are compared as text, not as parsed JSON, so the spaces
// after commas and before the braces are part of what is checked.
std::string ok(const std::string& action) {
    return R"({"code":0, "message":"success", "action":")" + action + R"(", "data": {}})";
}

// Runs a table of requests through one commander. Calls are compared in order, so stop_meeting
// must stop the external audio before the meeting, and pause_meeting must pause the meeting before
// the audio.
TEST_F(Commander, EachCommandCallsWhatItDrivesAndRepliesAtOnce) {
    struct Case {
        std::string request;
        std::vector<std::string> calls;
        std::vector<std::string> replies;
    };
    // An empty reply list means the answer waits for a callback the hook has kept, as with
    // start_meeting and stop_meeting. Seek times are cut to whole numbers, 12.7 giving 12. A time
    // that is absent, a string, or too large for a signed 64-bit integer gives 0;
    // 9223372036854775808 is one above that limit. A name that is not a string, such as 7, counts
    // as empty and gives "play /x|". Where "data" has the wrong kind, seek replies with an error
    // and the hook is not called, while start_meeting still starts.
    const std::vector<Case> cases = {
        {R"({"action":"pause_meeting"})", {"pauseMeeting", "pauseExt"}, {ok("pause_meeting")}},
        {R"({"action":"resume_meeting"})", {"resumeMeeting", "resumeExt"}, {ok("resume_meeting")}},
        {R"({"action":"stop_meeting"})", {"stopExt", "stopMeeting"}, {}},
        {R"({"action":"play_extaudio"})", {"play |"}, {R"({"code":1000, "message":"error", "action":"play_extaudio", "data": {}})"}},
        {R"({"action":"play_extaudio","data":{"path":"/x","name":7}})", {"play /x|"},
         {R"({"code":1000, "message":"error", "action":"play_extaudio", "data": {}})"}},
        {R"({"action":"pause_extaudio"})", {"pauseExt"}, {ok("pause_extaudio")}},
        {R"({"action":"resume_extaudio"})", {"resumeExt"}, {ok("resume_extaudio")}},
        {R"({"action":"stop_extaudio"})", {"stopExt"}, {ok("stop_extaudio")}},
        {R"({"action":"pause_detail_playback"})", {"playerPause"}, {ok("pause_detail_playback")}},
        {R"({"action":"play_detail_playback"})", {"playerPlay"}, {ok("play_detail_playback")}},
        {R"({"action":"seek_detail_playback","data":{"time":12.7}})", {"seek 12"}, {ok("seek_detail_playback")}},
        {R"({"action":"seek_detail_playback"})", {"seek 0"}, {ok("seek_detail_playback")}},
        {R"({"action":"seek_detail_playback","data":{"time":1e300}})", {"seek 0"}, {ok("seek_detail_playback")}},
        {R"({"action":"seek_detail_playback","data":{"time":9223372036854775808}})", {"seek 0"}, {ok("seek_detail_playback")}},
        {R"({"action":"seek_detail_playback","data":{"time":"5"}})", {"seek 0"}, {ok("seek_detail_playback")}},
        {R"({"action":"seek_detail_playback","data":[1]})", {},
         {R"({"code":1000, "message":"error", "action":"seek_detail_playback", "data": "\"data\" is not an object"})"}},
        {R"({"action":"get_user_info"})", {}, {R"({"code":1000, "message":"error", "action":"get_user_info", "data": {"userId": "0", "token": ""}})"}},
        {R"({"action":"start_meeting","data":"x"})", {"startMeeting"}, {}},
        // Only the actions that read an object check the kind of "data".
        {R"({"action":"init","data":[1]})", {}, {ok("init")}},
        {R"({"action":"pause_extaudio","data":"x"})", {"pauseExt"}, {ok("pause_extaudio")}},
        {R"({"action":"foo","data":"x"})", {}, {R"({"code":1000, "message":"error", "action":"foo", "data": "foo command No Implement!"})"}},
    };
    for (const auto& c : cases) {
        // run() empties both lists first, so a row sees nothing left over from the one before.
        const auto [gotCalls, gotReplies] = run(c.request);
        EXPECT_EQ(gotCalls, c.calls) << c.request;
        EXPECT_EQ(gotReplies, c.replies) << c.request;
    }
}

// Checks how "local" and "remote" are read. A flag that is missing or is a string counts as on, so
// even "no" leaves local audio on; false and 0 switch it off, and 2 counts as on. Data that is not
// an object leaves both on.
TEST_F(Commander, StartMeetingSetsTheAudioFlagsBeforeThePageIsTold) {
    struct Case {
        std::string data;
        bool local, remote;
    };
    const std::vector<Case> cases = {
        {R"({"local":false})", false, true},
        {R"({"local":0,"remote":false})", false, false},
        {R"("x")", true, true},
        {R"({"local":"no","remote":2})", true, true},
    };
    for (const auto& c : cases) {
        // Starts each row from local on and remote off, the opposite of what the first row expects
        // for both flags, so that row passes only if the request really sets them.
        manager.setAudioSources(true, false);
        run(R"({"action":"start_meeting","data":)" + c.data + "}");
        EXPECT_EQ(manager.isLocalAudioOn(), c.local) << c.data;
        EXPECT_EQ(manager.isRemoteAudioOn(), c.remote) << c.data;
    }
    // Flags stay for later meetings.
    run(R"({"action":"init"})");
    // The last row left local audio on, and a later init must not change it.
    EXPECT_TRUE(manager.isLocalAudioOn());
}

// Two stops before the outcome is known: only the newer is answered, once, whatever the older's
// completion says and whenever it says it.
TEST_F(Commander, OnlyTheNewestStopIsAnsweredOnce) {
    const MeetingInfo report = MeetingInfo::initWithRecordId("9", "o", "", 1500, 0);
    // No result file has been written in this test's own user directories, so "asr" is an empty
    // list. The meeting report is put in as the text of its toJson().
    const std::string success = R"({"code":0, "message":"success", "action":"stop_meeting", "data": {"asr": [], "meeting": )" +
                                report.toJson() + "}}";
    struct Case {
        const char* what;
        // 0 stands for the older stop and 1 for the newer, matching their places in stops.
        std::vector<int> order;  // which completion is called, in turn
    };
    // In the last row the first call of the newer completion gives the reply; its second call and
    // the older one's late call must add nothing.
    const Case cases[] = {
        {"the older fails first", {0, 1}},
        {"the newer first", {1, 0}},
        {"the newer twice", {1, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both stops in one write.
        {
            std::lock_guard lock(mLock);
            stops.clear();
            replies.clear();
        }
        // With two frames in one string, the interpreter must split them and open the second stop
        // while the first still has no outcome.
        commander.receive(R"(^{"action":"stop_meeting"}$^{"action":"stop_meeting"}$)");
        commander.drain();
        // Fatal on purpose, because the loop below indexes both entries.
        ASSERT_EQ(stops.size(), 2u);
        for (int i : c.order) {
            // The older stop reports failure without a report and the newer success with one, so a
            // reply made from the wrong completion would differ in its text. The lock is not held
            // here because the reply callback takes it.
            if (i == 0) stops[0](false, std::nullopt);
            else stops[1](true, report);
        }
        std::lock_guard lock(mLock);
        // No drain() comes before this, so the reply has to be out by the time the completions
        // return.
        EXPECT_EQ(replies, std::vector<std::string>{success});
    }
}

// The writer and the commander are not connected in the test; they meet through the result file in
// the cache directory. What the writer stores during the meeting must come back in the stop reply.
TEST_F(Commander, TheStopReplyCarriesTheFinalResultsOfTheResultFile) {
    AutoTestResultWriter writer;
    writer.onMeetingStart();
    auto result = [](bool eof, const std::string& text) {
        auto r = AsrResult::create();
        r->data = AsrResultData::create();
        r->data->eof = eof;
        r->data->text = text;
        r->data->begin = 0;
        r->data->end = 1000;
        return r;
    };
    // A translation meeting's lines: final source-language lines count, interim ones and translations not.
    auto line = [](const char* text, bool final, const char* key) {
        // A final line carries its text under "t" and an interim one under "v". The last key tells
        // a source line, "fr", from a translation, "to".
        return OtResult::fromJson(nlohmann::json{{final ? "t" : "v", text}, {"r", 0}, {"b", 0}, {"e", 1000}, {key, "en"}}.dump());
    };
    // Six results go in and three come out: "one two", "three four" and the quoted one. The two
    // interim texts and the "[cn]" translation are left out.
    writer.onResultWithRoute(0, result(false, "interim"));
    writer.onResultWithRoute(0, result(true, "one two"));
    writer.onResultWithRoute(0, line("three", false, "fr"));
    writer.onResultWithRoute(0, line("three four", true, "fr"));
    writer.onResultWithRoute(0, line("[cn] three four", true, "to"));
    // The quotes need escaping inside JSON, and "$" is the character that ends a frame, so this
    // text would break a reply that copied it unchanged.
    writer.onResultWithRoute(0, result(true, "say \"$\""));
    run(R"({"action":"stop_meeting"})");
    ASSERT_EQ(stops.size(), 1u);
    // Success without a meeting report; the recognised lines must be in the reply all the same.
    stops[0](true, std::nullopt);
    std::lock_guard lock(mLock);
    ASSERT_EQ(replies.size(), 1u);
    // parse() throws on malformed text, so getting past this line shows that the quotes were
    // escaped.
    const auto reply = nlohmann::json::parse(replies[0]);
    ASSERT_EQ(reply["data"]["asr"].size(), 3u);
    EXPECT_EQ(reply["data"]["asr"][0]["text"], "one two");
    EXPECT_EQ(reply["data"]["asr"][1]["text"], "three four");
    EXPECT_EQ(reply["data"]["asr"][2]["text"], "say \"$\"");
    // The parsed text above does contain "$" while the raw reply does not, so it has to be sent as
    // a JSON escape. A bare one would end the frame early.
    EXPECT_EQ(replies[0].find('$'), std::string::npos);

    // A result file that is not a list of objects gives an empty list, not a broken reply.
    nvtest::writeFile(*FileUtils::getCacheFile(AutoTestCommander::RESULT_FILE), "{oops,\n");
    EXPECT_EQ(AutoTestCommander::resultEntries(), "[]");
    // A lone separator with no entry before it must give an empty list too.
    nvtest::writeFile(*FileUtils::getCacheFile(AutoTestCommander::RESULT_FILE), ",\n");
    EXPECT_EQ(AutoTestCommander::resultEntries(), "[]");
}

// The callback handed over with a pause request is not used up by one call: each status the page
// reports becomes a status_detail_playback reply of its own.
TEST_F(Commander, StatusRepliesFollowThePageUntilReplaced) {
    run(R"({"action":"pause_detail_playback"})");
    AutoTestCommander::StatusCallback s;
    {
        std::lock_guard lock(mLock);
        // Copied under the lock and called after it is released, because the reply callback locks
        // mLock. Clearing the list drops the immediate answer to the pause request.
        s = status;
        replies.clear();
    }
    ASSERT_TRUE(s);
    s("pause", 12);
    s("play", 13);
    std::lock_guard lock(mLock);
    EXPECT_EQ(replies, (std::vector<std::string>{
                           R"({"code":0, "message":"success", "action":"status_detail_playback", "data": {"status": "pause", "time": 12}})",
                           R"({"code":0, "message":"success", "action":"status_detail_playback", "data": {"status": "play", "time": 13}})"}));
}

// Reads the same text by two rules. The argument reading has three outcomes, while the file
// reading has to settle on yes or no.
TEST(AutoTestMode, ArgumentAndFileReadings) {
    struct Case {
        std::string text;
        // Empty means the argument gives no usable answer.
        std::optional<bool> argument;
        bool file;
    };
    // Booleans and numbers read alike in both. Strings count for the file alone, where "true" and
    // "  -007" are on and "no" is off. A missing key is false as an argument, but a null value, an
    // array or broken JSON gives no answer; the file reading takes all four as off.
    const std::vector<Case> cases = {
        {R"({"autotest":true})", true, true},  {R"({"autotest":1})", true, true},
        {R"({"autotest":0})", false, false},    {R"({"autotest":"true"})", std::nullopt, true},
        {R"({"autotest":"  -007"})", std::nullopt, true}, {R"({"autotest":"no"})", std::nullopt, false},
        {R"({"autotest":null})", std::nullopt, false},    {R"({})", false, false},
        {R"([true])", std::nullopt, false},   {"not json", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AutoTestManager::argumentMode(c.text), c.argument) << c.text;
        EXPECT_EQ(AutoTestManager::fileMode(c.text), c.file) << c.text;
    }
}

// Checks which source wins. An argument that reads as true is enough by itself; in the other rows
// the file decides, even against an argument of 0.
TEST(AutoTestMode, LaunchArgumentsAndConfigurationFileTable) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> file;  // absent: no file
        bool on;
        // Compared below with whether config.dat exists afterwards. It is false only in the row
        // where the argument alone switches the mode on and no file gets created.
        bool configFolderMade;
    };
    const std::vector<Case> cases = {
        {{"cantoradesk"}, std::nullopt, false, true},
        {{"cantoradesk", "app-config", R"({"autotest":true})"}, std::nullopt, true, false},
        {{"cantoradesk", "app-config", R"({"autotest":0})"}, R"({"autotest":true})", true, true},
        {{"cantoradesk", "app-config", R"({"autotest":"true"})"}, "", false, true},
        {{"cantoradesk", "app-config", R"({"autotest":"true"})"}, R"({"autotest":"true"})", true, true},
        {{"cantoradesk", "app-config"}, R"({"autotest":1})", true, true},
        {{"cantoradesk", "app-config", "{nope"}, R"({"autotest":true})", true, true},
        {{"cantoradesk"}, "[true]", false, true},
        {{"cantoradesk"}, "\xff\xfe", false, true},
    };
    for (const auto& c : cases) {
        // Fresh directories for each row, since a config.dat left by one row would decide the
        // next.
        nvtest::ScopedUserDirs dirs;
        const std::string cache = *FileUtils::createCacheDir();
        // An absent file and an empty one are different cases: "" is still written to disk.
        if (c.file) {
            FileUtils::createDir(cache + "/Config");
            nvtest::writeFile(cache + "/Config/config.dat", *c.file);
        }
        AutoTestManager manager(0);
        // The arguments have to be set before the check, which reads them.
        manager.setLaunchArguments(c.arguments);
        manager.checkAutoTestMode();
        EXPECT_EQ(manager.isAutoTestMode(), c.on) << c.arguments.back() << " / " << c.file.value_or("(none)");
        EXPECT_EQ(manager.server().port() != 0, c.on) << "the server listens exactly in auto-test mode";
        EXPECT_EQ(FileUtils::fileExist(cache + "/Config/config.dat"), c.configFolderMade);
    }
}

TEST(AutoTestMode, OnShowsTheToastAndTheActivityLater) {
    nvtest::ScopedUserDirs dirs;
    AutoTestManager manager(0);
    std::vector<std::string> shown;
    // Both presenters append to one list, so the final comparison also proves that the toast comes
    // before the activity.
    manager.setToastPresenter([&](const std::string& text) { shown.push_back(text); }, [&] { shown.push_back("activity"); });
    manager.setLaunchArguments({"cantoradesk", "app-config", R"({"autotest":true})"});
    // Taken before the check, so the measured time cannot come out shorter than the real delay.
    const auto start = std::chrono::steady_clock::now();
    manager.checkAutoTestMode();
    EXPECT_NE(manager.server().port(), 0);
    // The server is already listening at this point, but nothing may be shown from within the call
    // itself.
    EXPECT_TRUE(shown.empty());
    ASSERT_TRUE(nvtest::runUntil([&] { return shown.size() == 2; }));
    // Both entries are present by now, so the later of them came no less than about 2.9 seconds
    // after the check began.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(shown, (std::vector<std::string>{AutoTestManager::TOAST_TEXT, "activity"}));
}

}  // namespace
