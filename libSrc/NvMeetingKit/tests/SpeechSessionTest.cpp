#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <set>

#include "KitTestSupport.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvNotificationCenter.h"

using namespace kittest;

namespace {

class SpeechSessionTest : public KitTest {
protected:
    // A meeting whose server becomes ready only after many chunks have been cached; the first chunk
    // after the ready message begins the resend of the cache, and the meeting is stopped while that
    // resend is still on its way (the end of stream waits behind it).
    void stopDuringALongResend(const std::string& recordId) {
        server.speech().setReadyDelayMs(600000);
        ASSERT_TRUE(start(recordId));
        ASSERT_TRUE(nvtest::runUntil([&] { return kit.getWebSocketState() == WebSocketState::CONNECT; }));
        write(600);
        ASSERT_TRUE(nvtest::runUntil([&] { return kit.micWebSocket()->getOfflineCacheSize() == static_cast<std::int64_t>(written); }));
        ASSERT_TRUE(server.speech().sendToClient(R"({"code":"0","msg":"ready"})"));
        ASSERT_TRUE(waitReady());
        write(1);  // the resend of the cache begins
        ASSERT_TRUE(kit.stop());  // the end of stream waits behind it
        ASSERT_TRUE(nvtest::runUntil([&] { return kit.getWebSocketState() == WebSocketState::WAITING_CLOSE_RESPONSE; }));
        ASSERT_LT(server.speech().heldBytes(recordId), written) << "the resend is still on its way";
    }
};

TEST(StreamUrlTest, InsertedValuesArePercentEncoded) {
    const auto url = NvASRWebSocket::buildStreamUrl("wss://h:1/asr/v3/asr/ws", "u/1 x", "r?7", 0, 2000, "c&n", "e n", false);
    ASSERT_TRUE(url);
    const std::string head =
        "wss://h:1/asr/v3/asr/ws/-1/u%2F1%20x/-1/r%3F7/2000?directOut=2&audioType=wav&sampleRate=16000&sampleBytes=2"
        "&channel=2&contentType=2&use_stream=1&fromLanguage=c%26n&toLanguage=e%20n&ot_var_trans_step=30&requestID=";
    EXPECT_EQ(url->substr(0, head.size()), head);
    EXPECT_EQ(url->substr(head.size() + 32), "&router=0&serverUpload=0&useSpeechStreamTrans=0&useSpeechSpeaker=1");
    EXPECT_FALSE(NvASRWebSocket::buildStreamUrl("not a url", "u", "r", 0, 0, "cn", "en", false));
    EXPECT_FALSE(NvASRWebSocket::buildStreamUrl("", "u", "r", 0, 0, "cn", "en", false));
}

TEST_F(SpeechSessionTest, StreamUrlHasTheProtocolsPathAndQuery) {
    struct Case {
        NvMeetingType type;
        const char* tail;
    };
    const Case cases[] = {
        {NvMeetingType::NORMAL, "&serverUpload=0&useSpeechStreamTrans=0&useSpeechSpeaker=1"},
        {NvMeetingType::TRANSLATE, "&serverUpload=0&useSpeechStreamTrans=1&useSpeechSpeaker=0"},
        {NvMeetingType::OTHER, "&serverUpload=0&useSpeechStreamTrans=0&useSpeechSpeaker=1"},
    };
    std::set<std::string> requestIds;
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.type));
        const std::size_t before = server.speech().connections().size();
        kit.meetingType = c.type;
        ASSERT_TRUE(kit.start(speechAddress(), translationAddress(), "tok", "user 1", "dev1", "rec:7", 1500, "cn", "en"));
        ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().connections().size() > before && server.speech().hasOpenConnection(); }));
        const auto& conn = server.speech().connections().back();
        EXPECT_TRUE(conn.valid) << conn.problem;
        EXPECT_EQ(conn.userId, "user 1");
        EXPECT_EQ(conn.recordId, "rec:7");
        EXPECT_EQ(conn.durationMs, 1500);
        const std::string head =
            "/asr/v3/asr/ws/-1/user%201/-1/rec:7/1500?directOut=2&audioType=wav&sampleRate=16000&sampleBytes=2"
            "&channel=2&contentType=2&use_stream=1&fromLanguage=cn&toLanguage=en&ot_var_trans_step=30&requestID=";
        EXPECT_EQ(conn.url.substr(0, head.size()), head);
        requestIds.insert(conn.url.substr(head.size(), 32));
        EXPECT_EQ(conn.url.substr(head.size() + 32), std::string("&router=0") + c.tail);
        ASSERT_TRUE(stopAndWait());
        rec->events.clear();
    }
    EXPECT_EQ(requestIds.size(), 3u) << "a new requestID on every connect";
}

TEST_F(SpeechSessionTest, ChunksBeforeReadyAreCachedAndSentOnceInFramesOfAtMost6400) {
    server.speech().setReadyDelayMs(400);
    ASSERT_TRUE(start("r1"));
    ASSERT_TRUE(nvtest::runUntil([&] { return kit.getWebSocketState() == WebSocketState::CONNECT; }));
    write(5);
    write(1, 1000);
    nvtest::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(server.speech().heldBytes("r1"), 0u) << "nothing goes out before the ready message";
    ASSERT_TRUE(waitReady());
    write(1);  // the first chunk in READY sends the cache, itself included
    write(120);
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().heldBytes("r1") == written; }));
    EXPECT_EQ(server.speech().heldStream("r1"), writtenStream());
    const auto& conn = server.speech().connections().back();
    // 40,400 bytes cached -> 7 frames (6 x 6400 + 2000), then one frame per chunk.
    EXPECT_EQ(conn.frames, 7 + 120);

    // Reports before frames 0, 50, 100 of the connection, with the counters before the frame.
    const auto packs = rec->named("pack");
    ASSERT_EQ(packs.size(), 3u);
    EXPECT_EQ(packs[0].a, 0);
    EXPECT_EQ(packs[0].b, 0);
    EXPECT_EQ(packs[1].a, 50);
    EXPECT_EQ(packs[2].a, 100);
    for (const auto& p : packs) {
        EXPECT_GE(p.b, 0);
        EXPECT_LE(p.b, p.a);
        EXPECT_TRUE(p.mainThread);
    }
}

TEST_F(SpeechSessionTest, ALongResendKeepsFewFramesInFlightAndSendsTheSameFrames) {
    server.speech().setReadyDelayMs(600000);  // ready only when the test says so
    ASSERT_TRUE(start("backlog"));
    ASSERT_TRUE(nvtest::runUntil([&] { return kit.getWebSocketState() == WebSocketState::CONNECT; }));
    write(3001, 1000);  // about 47 s of audio cached while the server is not ready
    ASSERT_TRUE(nvtest::runUntil([&] { return kit.micWebSocket()->getOfflineCacheSize() == static_cast<std::int64_t>(written); }));
    ASSERT_TRUE(server.speech().sendToClient(R"({"code":"0","msg":"ready"})"));
    ASSERT_TRUE(waitReady());
    write(1, 1000);  // sends the whole cache, itself included
    const std::uint64_t resent = written;
    write(40, 1000);  // arrives while the resend is on its way: each goes after it, one frame each
    ASSERT_TRUE(stopAndWait());

    EXPECT_EQ(server.speech().heldBytes("backlog"), written);
    EXPECT_TRUE(server.speech().heldStream("backlog") == writtenStream());
    std::vector<std::size_t> expected(resent / 6400, 6400);
    if (resent % 6400) expected.push_back(resent % 6400);
    expected.insert(expected.end(), 40, 1000);
    expected.push_back(0);  // the end of stream, last
    EXPECT_EQ(server.speech().connections().back().frameSizes, expected);
    const auto packs = rec->named("pack");
    ASSERT_GE(packs.size(), expected.size() / 50);
    for (const auto& p : packs) {
        EXPECT_LE(p.b, NvASRWebSocket::SEND_WINDOW) << "frames handed over and not yet sent, at frame " << p.a;
    }
}

TEST_F(SpeechSessionTest, EndResultsBeforeAQueuedEndOfStreamGoesOutDoNotEndTheStream) {
    stopDuringALongResend("queued-end");
    if (HasFatalFailure()) return;
    // End results of earlier speech, arriving while the resend is still on its way.
    ASSERT_TRUE(server.speech().sendToClient(R"({"code":"9","data":{"text":"earlier"}})"));
    ASSERT_TRUE(server.speech().sendToClient(R"({"code":"9","data":{}})"));
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1; }, std::chrono::seconds(60)));
    // The confirmation took effect once the empty frame had gone out behind all the audio.
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().emptyFrames() == 1; }));
    EXPECT_EQ(server.speech().heldBytes("queued-end"), written) << "the stop waited for the whole stream";
    EXPECT_TRUE(server.speech().heldStream("queued-end") == writtenStream());
}

TEST_F(SpeechSessionTest, EndOfStreamTimeLimitCountsFromTheLastFrameSentWhileAudioIsStillGoingOut) {
    stopDuringALongResend("slow-end");
    if (HasFatalFailure()) return;
    // Virtual time moves on by almost the whole limit each time more of the resend has gone out: a
    // new frame report can only come from a frame sent after the previous step.
    int steps = 0;
    while (server.speech().emptyFrames() == 0) {
        const int reports = rec->count("pack");
        ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("pack") > reports || server.speech().emptyFrames() > 0; }))
            << "the resend stopped after " << steps << " steps of virtual time";
        clock->advance(NvASRWebSocket::FEED_EMPTY_FRAME_TIMEOUT_MS - 1000);
        ++steps;
    }
    EXPECT_GE(steps, 2) << "the resend outlasted the time limit";
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1; }));
    EXPECT_EQ(server.speech().heldBytes("slow-end"), written) << "the stop waited for the whole stream";
    EXPECT_TRUE(server.speech().heldStream("slow-end") == writtenStream());
}

TEST_F(SpeechSessionTest, TheCacheCountsOnlyTheBytesItCouldTake) {
    ASSERT_TRUE(start("full-disk"));
    ASSERT_TRUE(waitReady());
    // Files of this process may not grow beyond the limit: the cache stops taking audio there, as on
    // a full disk.
    constexpr rlim_t kLimit = 100000;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    write(20);
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().heldBytes("full-disk") == written; }));
    EXPECT_EQ(kit.micWebSocket()->getOfflineCacheSize(), static_cast<std::int64_t>(kLimit));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(server.speech().heldStream("full-disk") == writtenStream()) << "the audio still goes out";
}

TEST_F(SpeechSessionTest, EndOfStreamIsConfirmedAndTheCacheIsEmptiedAndPrivate) {
    ASSERT_TRUE(start("r2"));
    ASSERT_TRUE(waitReady());
    write(30);
    const auto cache = FileUtils::getCacheFile(NvASRWebSocket::CACHE_FILE_NAME);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().heldBytes("r2") == written; }));
    struct stat st {};
    ASSERT_EQ(::stat(cache->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), written);

    ASSERT_TRUE(kit.stop());
    EXPECT_EQ(kit.getMeetingState(), MeetingState::IDLE);
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1; }));
    EXPECT_TRUE(rec->named("stop")[0].mainThread);
    EXPECT_EQ(server.speech().emptyFrames(), 1);
    EXPECT_EQ(kit.getWebSocketState(), WebSocketState::USER_DISCONNECT);
    ASSERT_EQ(::stat(cache->c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the meeting's audio does not outlive its stop";
    EXPECT_EQ(server.speech().heldStream("r2"), writtenStream());
}

TEST_F(SpeechSessionTest, EndOfStreamWaitIsBoundedByItsTimer) {
    server.speech().setConfirmEnd(false);
    ASSERT_TRUE(start("r3"));
    ASSERT_TRUE(waitReady());
    write(3);
    auto socket = kit.micWebSocket();
    std::optional<bool> outcome;
    socket->feedEmptyFrame([&](std::int64_t, bool success) { outcome = success; });
    EXPECT_EQ(socket->getWebSocketState(), WebSocketState::WAITING_CLOSE_RESPONSE);
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().emptyFrames() == 1; }));
    ASSERT_TRUE(mainQueueDone());
    EXPECT_FALSE(outcome);
    clock->advance(NvASRWebSocket::FEED_EMPTY_FRAME_TIMEOUT_MS - 1);
    ASSERT_TRUE(mainQueueDone());
    EXPECT_FALSE(outcome);
    clock->advance(1);
    ASSERT_TRUE(nvtest::runUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(server.speech().emptyFrames(), 1);

    // The stop of the meeting still completes.
    ASSERT_TRUE(kit.stop());
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1; }));
}

TEST_F(SpeechSessionTest, EndOfStreamOutcomesByState) {
    // Never started: nothing to end.
    auto idle = NvASRWebSocket::create();
    std::optional<bool> idleOutcome;
    idle->feedEmptyFrame([&](std::int64_t, bool s) { idleOutcome = s; });
    EXPECT_FALSE(idleOutcome) << "never before feedEmptyFrame returns";
    ASSERT_TRUE(nvtest::runUntil([&] { return idleOutcome.has_value(); }));
    EXPECT_TRUE(*idleOutcome);

    // After a drop: the stream cannot be ended, which is a failure.
    ASSERT_TRUE(start("r4"));
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(kit.pause(RECORDER_STATE_CHANGE_REASON::REASON_USER));  // no reconnect after the drop
    server.speech().dropCurrent();
    ASSERT_TRUE(nvtest::runUntil([&] { return kit.getWebSocketState() == WebSocketState::UNEXPECT_DISCONNECT; }));
    std::optional<bool> dropped;
    kit.micWebSocket()->feedEmptyFrame([&](std::int64_t, bool s) { dropped = s; });
    ASSERT_TRUE(nvtest::runUntil([&] { return dropped.has_value(); }));
    EXPECT_FALSE(*dropped);

    // A second request while the first waits: the first is dropped, the second completes.
    ASSERT_TRUE(kit.resume(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    ASSERT_TRUE(waitReady(2));
    server.speech().setConfirmEnd(false);
    int firstCalls = 0;
    std::optional<bool> second;
    auto socket = kit.micWebSocket();
    socket->feedEmptyFrame([&](std::int64_t, bool) { ++firstCalls; });
    socket->feedEmptyFrame([&](std::int64_t, bool s) { second = s; });
    ASSERT_TRUE(nvtest::runUntil([&] { return second.has_value(); }));
    EXPECT_TRUE(*second);
    clock->advance(NvASRWebSocket::FEED_EMPTY_FRAME_TIMEOUT_MS * 2);
    ASSERT_TRUE(mainQueueDone());
    EXPECT_EQ(firstCalls, 0);
}

TEST_F(SpeechSessionTest, EndOfStreamAskedWhileConnectingGoesOutOnceReady) {
    server.speech().setReadyDelayMs(300);
    ASSERT_TRUE(start("r5"));
    write(4);
    ASSERT_TRUE(kit.stop());  // before the connection is even open
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1; }));
    EXPECT_EQ(server.speech().heldStream("r5"), writtenStream()) << "the cache goes first";
    EXPECT_EQ(server.speech().emptyFrames(), 1);
    EXPECT_EQ(rec->count("ready"), 0);
}

// Names the session of every end it hears of.
class SessionEnds final : public NvMeetingKitDelegate {
public:
    void onMeetingStopOfSession(std::int64_t route, std::uint64_t session) override {
        std::lock_guard lk(mutex);
        ends.emplace_back(route, session);
    }
    std::vector<std::pair<std::int64_t, std::uint64_t>> taken() {
        std::lock_guard lk(mutex);
        return ends;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::uint64_t>> ends;
};

TEST_F(SpeechSessionTest, StopFollowedAtOnceByANewStartLeavesTheNewMeetingAlone) {
    auto sessions = std::make_shared<SessionEnds>();
    kit.registerDelegate(sessions);
    ASSERT_TRUE(start("old"));
    const std::uint64_t oldSession = kit.sessionGeneration();
    ASSERT_TRUE(waitReady());
    write(10);  // more than the connection takes at once: some of it still waits at the stop
    const std::uint64_t oldBytes = written;
    ASSERT_TRUE(kit.stop());
    ASSERT_TRUE(start("new"));
    const std::uint64_t newSession = kit.sessionGeneration();
    ASSERT_NE(newSession, oldSession);
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1; }));
    // The end that came belongs to the stopped meeting, and says so.
    EXPECT_EQ(sessions->taken(), (std::vector<std::pair<std::int64_t, std::uint64_t>>{{0, oldSession}}));
    ASSERT_TRUE(waitReady(2));
    const std::uint64_t before = written;
    write(20);
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().heldBytes("new") == written - before; }));
    EXPECT_EQ(server.speech().heldStream("new"), writtenStream(before));
    EXPECT_EQ(kit.getMeetingState(), MeetingState::RUNNING);
    EXPECT_EQ(kit.getWebSocketState(), WebSocketState::READY);
    ASSERT_TRUE(mainQueueDone());
    EXPECT_EQ(rec->count("stop"), 1);
    EXPECT_TRUE(server.speech().hasOpenConnection());

    // The stopped meeting's stream was finished: all its audio, then its end of stream.
    EXPECT_EQ(server.speech().heldBytes("old"), oldBytes);
    EXPECT_TRUE(server.speech().heldStream("old") == writtenStream().substr(0, oldBytes));
    int oldConnections = 0;
    for (const auto& c : server.speech().connections()) {
        if (c.recordId != "old") continue;
        ++oldConnections;
        EXPECT_EQ(c.emptyFrames, 1);
        ASSERT_FALSE(c.frameSizes.empty());
        EXPECT_EQ(c.frameSizes.back(), 0u) << "the empty frame ends the stream";
    }
    EXPECT_EQ(oldConnections, 1);
    EXPECT_EQ(rec->count("ready"), 2) << "the stopped meeting's socket tells the delegates nothing more";
}

struct MessageCase {
    const char* name;
    const char* message;
    std::vector<std::pair<bool, std::string>> delivered;  // (eof, text)
};

std::vector<MessageCase> messageCases() {
    return {
        {"final 8", R"j({"code":"8","data":{"text":"say (ab) now","role":1,"begin":5,"end":9}})j", {{true, "say ** now. "}}},
        {"final 9", R"({"code":"9","data":{"text":"hello"}})", {{true, "hello. "}}},
        {"other code", R"({"code":"5","data":{"text":"hello"}})", {}},
        {"no code", R"({"data":{"text":"hello"}})", {{true, "hello. "}}},
        {"interim", R"j({"code":"1","data":{"var":"  (x) raw"}})j", {{false, "  (x) raw"}}},
        {"closing and interim", R"j({"code":"8","data":{"var":"next","mixed_text":"done (ab)","text":"ignored"}})j",
         {{true, "done **"}, {false, "next"}}},
        {"closing text", R"({"code":"8","data":{"var":"","mixed_text":"done word"}})", {{true, "done word"}}},
        {"closing word", R"({"code":"3","data":{"mixed_text":"x#<#m#>#y"}})", {{true, "xy"}}},
        {"no payload", R"({"code":"8"})", {}},
        {"not json", "plain text", {}},
        {"array", "[1,2]", {}},
    };
}

bool isMarker(const std::shared_ptr<NvMeetingResult>& r) {
    auto asr = std::dynamic_pointer_cast<AsrResult>(r);
    return asr && asr->data && asr->data->text == std::optional<std::string>("marker");
}

TEST_F(SpeechSessionTest, RecognitionMessagesAreCleanedAndDelivered) {
    ASSERT_TRUE(start("r6"));
    ASSERT_TRUE(waitReady());
    for (const auto& c : messageCases()) {
        SCOPED_TRACE(c.name);
        rec->takeResults();
        ASSERT_TRUE(server.speech().sendToClient(c.message));
        // A marker line: once it has been delivered, so has everything before it.
        ASSERT_TRUE(server.speech().sendToClient(R"({"code":"1","data":{"var":"marker"}})"));
        ASSERT_TRUE(nvtest::runUntil([&] {
            std::lock_guard lk(rec->mutex);
            return !rec->results.empty() && isMarker(rec->results.back());
        }));
        auto results = rec->takeResults();
        results.pop_back();
        ASSERT_EQ(results.size(), c.delivered.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            auto asr = std::dynamic_pointer_cast<AsrResult>(results[i]);
            ASSERT_TRUE(asr && asr->data);
            EXPECT_EQ(asr->data->eof, c.delivered[i].first);
            EXPECT_EQ(asr->data->text.value_or("<none>"), c.delivered[i].second);
        }
    }
    // A second ready message on the same connection is reported again.
    server.speech().sendToClient(R"({"code":"0","data":{"text":"ignored"}})");
    ASSERT_TRUE(waitReady(2));
    EXPECT_TRUE(rec->takeResults().empty());
}

TEST_F(SpeechSessionTest, TranslationMeetingKeepsRecognitionResultsButStillActsOnCodes) {
    kit.meetingType = NvMeetingType::TRANSLATE;
    ASSERT_TRUE(start("r7"));
    ASSERT_TRUE(waitReady());
    for (const auto& c : messageCases()) server.speech().sendToClient(c.message);
    server.speech().sendToClient(R"({"code":"0"})");  // its ready report shows that all before it has arrived
    ASSERT_TRUE(waitReady(2));
    for (const auto& r : rec->takeResults()) EXPECT_FALSE(std::dynamic_pointer_cast<AsrResult>(r));
    ASSERT_TRUE(stopAndWait());  // the end results still confirm the end of stream
}

// The meeting's kind comes with its start record: the kit keeps it for a later start that names
// none, and the meeting's socket goes by it whatever the facade's field says later.
TEST_F(SpeechSessionTest, TheKindComesWithTheStartAndStaysTheSessions) {
    kit.meetingType = NvMeetingType::NORMAL;
    MeetingStartInfo start;
    start.wss = speechAddress();
    start.otWss = translationAddress();
    start.token = "tok";
    start.userId = "user1";
    start.deviceId = "dev1";
    start.recordId = "r10";
    start.type = NvMeetingType::TRANSLATE;
    start.language = "cn";
    start.translateLanguage = "en";
    ASSERT_TRUE(kit.start(start));
    EXPECT_EQ(kit.meetingType.load(), NvMeetingType::TRANSLATE);
    ASSERT_TRUE(waitReady());
    const std::string url = server.speech().connections().back().url;
    EXPECT_NE(url.find("&useSpeechStreamTrans=1&useSpeechSpeaker=0"), std::string::npos) << url;
    kit.meetingType = NvMeetingType::NORMAL;
    for (const auto& c : messageCases()) server.speech().sendToClient(c.message);
    server.speech().sendToClient(R"({"code":"0"})");  // its ready report shows that all before it has arrived
    ASSERT_TRUE(waitReady(2));
    for (const auto& r : rec->takeResults()) EXPECT_FALSE(std::dynamic_pointer_cast<AsrResult>(r));
    ASSERT_TRUE(stopAndWait());
}

TEST_F(SpeechSessionTest, EndResultsCountSinceTheLastConnect) {
    server.speech().setConfirmEnd(false);
    ASSERT_TRUE(start("r8"));
    ASSERT_TRUE(waitReady());
    // Two end results while no end of stream waits: the count starts again, nothing else happens.
    server.speech().sendToClient(R"({"code":"9","data":{"text":"one"}})");
    server.speech().sendToClient(R"({"code":"9","data":{"text":"two"}})");
    server.speech().sendToClient(R"({"code":"9","data":{"text":"mid stream"}})");
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard lk(rec->mutex);
        return rec->results.size() == 3;
    }));
    std::optional<bool> outcome;
    kit.micWebSocket()->feedEmptyFrame([&](std::int64_t, bool s) { outcome = s; });
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().emptyFrames() == 1; }));
    ASSERT_TRUE(mainQueueDone());
    EXPECT_FALSE(outcome) << "one end result so far";
    // The end result from before the empty frame counts: the next one confirms.
    server.speech().sendToClient(R"({"code":"9","data":{}})");
    ASSERT_TRUE(nvtest::runUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(*outcome);
}

TEST_F(SpeechSessionTest, DeviceNoticeGoesOutAsATextFrame) {
    const std::string notice = R"({"code":"20","data":{"deviceModel":"Heron","deviceName":"Heron Mic"}})";
    // Before any meeting there is no socket: nothing happens.
    NvNotificationCenter::defaultCenter().post(DeviceChangedNotification, {{"info", notice}});
    ASSERT_TRUE(start("r9"));
    ASSERT_TRUE(waitReady());
    NvNotificationCenter::defaultCenter().post(DeviceChangedNotification, {{"info", 42}});
    NvNotificationCenter::defaultCenter().post(DeviceChangedNotification, {{"other", notice}});
    std::thread([&] { NvNotificationCenter::defaultCenter().post(DeviceChangedNotification, {{"info", notice}}); }).join();
    ASSERT_TRUE(nvtest::runUntil([&] { return !server.speech().textFrames().empty(); }));
    nvtest::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(server.speech().textFrames(), std::vector<std::string>{notice});
}

TEST_F(SpeechSessionTest, WebSocketStateIsIdleBeforeAnyStart) {
    // Other tests of this process have started meetings: the check runs in a new process of this
    // program that runs this test alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(kit.getWebSocketState() == WebSocketState::IDLE && !kit.micWebSocket() ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(SpeechSessionTest, FacadeStateTable) {
    EXPECT_FALSE(kit.pause(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    EXPECT_FALSE(kit.resume(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    EXPECT_FALSE(kit.stop());
    kit.writeData(pcmChunk(0, 6400), 100);
    EXPECT_EQ(kit.getMeetingDuration(), 0);

    ASSERT_TRUE(start("r10"));
    EXPECT_FALSE(start("r10"));
    EXPECT_TRUE(kit.isMeeting());
    EXPECT_FALSE(kit.resume(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    ASSERT_TRUE(waitReady());
    EXPECT_TRUE(kit.pause(RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT));
    EXPECT_FALSE(kit.isMeeting());
    EXPECT_EQ(kit.getMeetingState(), MeetingState::PAUSE);
    EXPECT_FALSE(kit.pause(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    EXPECT_TRUE(kit.resume(RECORDER_STATE_CHANGE_REASON::REASON_OTHER));
    EXPECT_TRUE(kit.pause(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    EXPECT_TRUE(start("r10b")) << "a start while paused begins a new session";
    EXPECT_TRUE(kit.stop());
    EXPECT_FALSE(kit.stop());
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") >= 1; }));

    EXPECT_EQ(rec->count("start"), 2);
    const auto states = rec->named("state");
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(std::make_tuple(states[0].a, states[0].b, states[0].c), std::make_tuple(1, 2, 1));
    EXPECT_EQ(std::make_tuple(states[1].a, states[1].b, states[1].c), std::make_tuple(2, 1, 2));
    EXPECT_EQ(std::make_tuple(states[2].a, states[2].b, states[2].c), std::make_tuple(1, 2, 0));
    const auto connects = rec->named("connect");
    ASSERT_FALSE(connects.empty());
    for (const auto& e : connects) EXPECT_EQ(e.c, rawValue(NvWebSocketType::ASR));
}

TEST_F(SpeechSessionTest, DurationIsAudioTimeReportedPerSecond) {
    ASSERT_TRUE(start("r11"));
    std::thread audio([&] { write(19); });  // the application's audio queue
    audio.join();
    EXPECT_EQ(kit.getMeetingDuration(), 1900);
    write(1);
    auto reports = rec->named("duration");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].a, 1000);
    EXPECT_FALSE(reports[0].mainThread) << "reported on the writer's thread";
    EXPECT_EQ(reports[1].a, 2000);

    kit.resetData();
    write(34, 1920);  // 30 ms chunks
    reports = rec->named("duration");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].a, 1020);
    EXPECT_TRUE(start("x") == false);
}

TEST_F(SpeechSessionTest, SixtySecondsOfAudioArriveExactlyAndInOrder) {
    ASSERT_TRUE(start("long"));
    ASSERT_TRUE(waitReady());
    std::thread audio([&] { write(600); });
    audio.join();
    ASSERT_TRUE(stopAndWait(std::chrono::seconds(60)));
    EXPECT_EQ(server.speech().heldBytes("long"), written);
    EXPECT_TRUE(server.speech().heldStream("long") == writtenStream());
    EXPECT_EQ(server.speech().emptyFrames(), 1);
    EXPECT_EQ(kit.getMeetingDuration(), 60000);
}

}  // namespace
