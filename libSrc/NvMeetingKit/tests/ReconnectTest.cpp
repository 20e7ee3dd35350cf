/*
 * Cuts the speech connection of a running meeting and checks how the kit retries, asks the server
 * for its offset and sends the rest of the audio. Back-off timers run on a manual clock: a test
 * waits until clock->pending() shows the timer, advances the clock, then runs the loop until the
 * server or the recorder shows the result. written counts the bytes sent by the test, and
 * comparing them with the server's held stream reveals a gap or a duplicate. One chunk is 6400
 * bytes, and 64000 bytes are one second of audio.
 */
#include "KitTestSupport.h"

using namespace kittest;

namespace {

class ReconnectTest : public KitTest {
protected:
    // Asked afresh at each use, because the kit's current socket may change when another meeting
    // starts.
    std::shared_ptr<NvASRWebSocket> socket() { return kit.micWebSocket(); }
    std::size_t connectionCount() { return server.speech().connections().size(); }

    // A meeting streaming to the stand-in, with its audio held by the server.
    void streaming(const std::string& recordId, int chunks = 20) {
        ASSERT_TRUE(start(recordId));
        ASSERT_TRUE(waitReady());
        write(chunks);
        // written must start at zero for this meeting, or the two counts can't meet; a test that
        // streams more than once resets it first.
        ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().heldBytes(recordId) == written; }));
    }

    // Cuts the speech connection and waits for the first retry to be scheduled.
    void drop() {
        // Earlier drops may have left events, so the wait is for one more than before. It also
        // needs exactly one pending timer, so call this only while no other timer is running.
        const int before = rec->count("disconnect");
        ASSERT_TRUE(server.speech().dropCurrent());
        ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("disconnect") > before && clock->pending() == 1; }));
    }
};

TEST_F(ReconnectTest, BackOffScheduleAndFailureAtTheFiftiethCount) {
    streaming("backoff", 2);
    // More refusals than the series has attempts, so no retry gets through.
    server.speech().refuseConnections(1000);
    drop();
    std::int64_t total = 0;
    for (std::int64_t t = 1; t <= 49; ++t) {
        SCOPED_TRACE(t);
        // Ten waits of 2500 ms, fifteen of 5000 ms and twenty-four of 7500 ms make 25000 + 75000 +
        // 180000 = 280000 ms.
        const std::int64_t delay = t <= 10 ? 2500 : t <= 25 ? 5000 : 7500;
        ASSERT_TRUE(nvtest::runUntil([&] { return clock->pending() == 1; }));
        const std::size_t before = connectionCount();
        // One millisecond short of the delay the timer must still be waiting; the next advance
        // fires it. Together they pin the delay exactly.
        clock->advance(delay - 1);
        EXPECT_EQ(clock->pending(), 1u) << "attempt " << t << " waits " << delay << " ms";
        clock->advance(1);
        total += delay;
        // An attempt ends in one of two ways: refused with the next timer set, or, after the last
        // one, with the series reported as failed.
        ASSERT_TRUE(nvtest::runUntil([&] { return (connectionCount() == before + 1 && clock->pending() == 1) || rec->count("reconnectFailed") > 0; }));
    }
    EXPECT_EQ(total, 280000);
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("reconnectFailed") == 1; }));
    ASSERT_TRUE(mainQueueDone());
    EXPECT_EQ(clock->pending(), 0u) << "the series is over";
    // The counter moves on when a retry is scheduled, so after 49 attempts the next step takes it
    // to 50, where the series gives up without a timer.
    EXPECT_EQ(socket()->getReConnectTime(), 50);
    EXPECT_EQ(provider->calls, 1) << "the offset is asked once; later attempts reuse it";
    // Giving up on the connection does not end the meeting itself.
    EXPECT_EQ(kit.getMeetingState(), MeetingState::RUNNING);
}

TEST_F(ReconnectTest, OffsetRequestCarriesHeadersAndRecordId) {
    streaming("rec 5");
    drop();
    clock->advance(2500);
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().offsetRequests().size() == 1; }));
    const auto& req = server.speech().offsetRequests()[0];
    EXPECT_EQ(req.recordId, "rec 5");
    // The space in the record id must travel as %20, not as a plus sign.
    EXPECT_EQ(req.query, "recordId=rec%205");
    EXPECT_EQ(req.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(req.headers.get("QOLA-VESK-AUTH"), "user-token");
    EXPECT_EQ(req.headers.get("appVersion"), "10203");
    EXPECT_EQ(req.problem, "") << "no header field besides the three (no User-Agent, no Accept-Encoding)";
    ASSERT_TRUE(waitReady(2));
    const auto connects = rec->named("connect");
    EXPECT_EQ(connects.back().b, 1) << "the connection after one attempt reports it";
    EXPECT_EQ(rec->named("ready").back().a, 1) << "and so does its ready message";
}

TEST_F(ReconnectTest, OffsetRepliesByCode) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool connects;
        std::int64_t offset;  // when it connects
        bool meetingFinished;
    };
    const auto offsetReply = [](const std::string& value) {
        return R"({"code":"0","data":{"sendAllSuccessTotalLength":)" + value + "}}";
    };
    // An offset reply with code "0" and a data object leads to a connection even when its number
    // is unusable: a negative or non-numeric value counts as 0, and one beyond the cache is cut to
    // the 20 chunks streamed, 20 * 6400 = 128000. Without data, or with another code or status, no
    // connection follows.
    const Case cases[] = {
        {"offset", 200, offsetReply("64000"), true, 64000, false},
        {"offset inside a sample", 200, offsetReply("6403"), true, 6403, false},
        {"negative offset", 200, offsetReply("-8"), true, 0, false},
        {"offset beyond the cache", 200, offsetReply("1000000000000"), true, 128000, false},
        {"offset not a number", 200, offsetReply("\"12\""), true, 0, false},
        {"no data", 200, R"({"code":"0"})", false, 0, false},
        {"meeting finished", 200, R"({"code":"201725","msg":"finished"})", false, 0, true},
        {"other code", 200, R"({"code":"500100"})", false, 0, false},
        {"code as a number", 200, R"({"code":0,"data":{"sendAllSuccessTotalLength":64000}})", false, 0, false},
        {"server error", 500, R"({"code":"0"})", false, 0, false},
        {"not json", 200, "oops", false, 0, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through the whole table, so the events and the byte count of the
        // previous case must go. The record id changes as well, which gives each case a stream of
        // its own.
        rec->events.clear();
        written = 0;
        streaming("case" + std::to_string(n++));
        server.speech().scriptOffsetReplies({{c.status, c.body}});
        drop();
        const std::size_t before = connectionCount();
        const std::size_t requestsBefore = server.speech().offsetRequests().size();
        clock->advance(2500);
        if (c.connects) {
            ASSERT_TRUE(nvtest::runUntil([&] { return connectionCount() == before + 1; }));
            // The connection reports the offset as whole milliseconds: 64000 gives 1000, 6403
            // gives 100 and 128000 gives 2000. The byte offset itself is kept exact, as the next
            // check shows.
            EXPECT_EQ(server.speech().connections().back().durationMs, c.offset * 1000 / 64000);
            EXPECT_EQ(socket()->getReConnectOffsetSize(), c.offset);
            EXPECT_EQ(socket()->getReconnectState(), ReconnectState::SUCCESS);
        } else if (c.meetingFinished) {
            ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("error") == 1; }));
            EXPECT_EQ(rec->named("error")[0].a, 201725);
            EXPECT_EQ(rec->errorMessages.back(), "");
            ASSERT_TRUE(mainQueueDone());
            EXPECT_EQ(clock->pending(), 0u) << "no further attempt";
        } else {
            ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().offsetRequests().size() == requestsBefore + 1 && clock->pending() == 1; }));
            EXPECT_EQ(connectionCount(), before) << "no connection now, the next attempt is scheduled";
            // The counter already stands at 2 because it includes the attempt that has just been
            // scheduled.
            EXPECT_EQ(socket()->getReConnectTime(), 2);
        }
        ASSERT_TRUE(kit.stop());
        // A stop while the socket is down finishes the stream through the attempt that is due.
        if (!c.connects && !c.meetingFinished) clock->advance(2500);
        ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") > 0; }));
        EXPECT_EQ(clock->pending(), 0u);
    }
}

TEST_F(ReconnectTest, ScheduledRetryDoesNothingOncePausedOrStopped) {
    streaming("paused");
    drop();
    ASSERT_TRUE(kit.pause(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    const std::size_t before = connectionCount();
    // Well past the 2500 ms at which the retry was due, so it has had its chance to act.
    clock->advance(10000);
    ASSERT_TRUE(mainQueueDone());  // a retry would have asked for the offset by now
    EXPECT_EQ(connectionCount(), before);
    EXPECT_EQ(provider->calls, 0);

    // Resume reconnects at once, from the server's offset.
    ASSERT_TRUE(kit.resume(RECORDER_STATE_CHANGE_REASON::REASON_USER));
    ASSERT_TRUE(waitReady(2));
    write(5);
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().heldBytes("paused") == written; }));
    EXPECT_EQ(server.speech().heldStream("paused"), writtenStream());

    // A stop while the socket is down finishes the stream through the attempt that is due; once
    // it has, nothing more is attempted.
    drop();
    ASSERT_TRUE(kit.stop());
    clock->advance(2500);
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") > 0; }));
    EXPECT_EQ(server.speech().heldStream("paused"), writtenStream());
    clock->advance(10000);
    ASSERT_TRUE(mainQueueDone());
    // One connection came from the resume and one from the attempt after the stop. Each asked for
    // the offset once, hence the two provider calls.
    EXPECT_EQ(connectionCount(), before + 2);
    EXPECT_EQ(provider->calls, 2);
    EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(ReconnectTest, WithoutAnOffsetProviderTheSeriesStopsQuietly) {
    kit.setReconnectDelegate(nullptr);
    streaming("noprovider");
    drop();
    const std::size_t before = connectionCount();
    // The retry fires, but with nobody to ask for the offset it neither connects nor schedules
    // another attempt.
    clock->advance(2500);
    ASSERT_TRUE(mainQueueDone());
    EXPECT_EQ(connectionCount(), before);
    EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(ReconnectTest, ResumesExactlyAtTheOffsetTheServerReports) {
    streaming("exact", 20);
    // A server that holds a stream cut inside a sample and appends whatever comes at that point.
    constexpr std::uint64_t kOffset = 100001;
    server.speech().setReportedOffset(kOffset);
    drop();
    clock->advance(2500);
    ASSERT_TRUE(waitReady(2));
    EXPECT_EQ(server.speech().connections().back().durationMs, static_cast<std::int64_t>(kOffset * 1000 / 64000));
    write(5);
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().heldBytes("exact") >= written; }));
    // The wait above ends as soon as enough bytes are there. Running the loop a little longer lets
    // surplus bytes arrive, so that the equality below can catch them.
    nvtest::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(server.speech().heldBytes("exact"), written);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both streams in full.
    EXPECT_TRUE(server.speech().heldStream("exact") == writtenStream()) << "no byte twice, none shifted";
    EXPECT_EQ(server.speech().connections().back().startOffset, kOffset);
}

TEST_F(ReconnectTest, StopWhileTheSocketIsDownSendsAllTheAudioFirst) {
    streaming("down-stop", 10);
    drop();
    write(30);  // three seconds of audio while the socket is down
    // The cache holds the stream from its beginning, not just what was written after the drop: 10
    // + 30 chunks, 256000 bytes. Waiting here makes sure the audio has reached it before the stop.
    ASSERT_TRUE(nvtest::runUntil([&] { return socket()->getOfflineCacheSize() == static_cast<std::int64_t>(written); }));
    ASSERT_TRUE(kit.stop());
    ASSERT_TRUE(mainQueueDone());
    EXPECT_EQ(rec->count("stop"), 0) << "the stop waits for the connection to come back";
    clock->advance(2500);  // the retry that was scheduled at the drop
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1; }));
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().emptyFrames() == 1; }));
    EXPECT_EQ(server.speech().heldBytes("down-stop"), written);
    EXPECT_TRUE(server.speech().heldStream("down-stop") == writtenStream());
    // The empty frame marks the end of the stream, so audio sent after it would come too late.
    EXPECT_EQ(server.speech().connections().back().frameSizes.back(), 0u) << "the empty frame comes last";
    EXPECT_EQ(kit.getWebSocketState(), WebSocketState::USER_DISCONNECT);
    EXPECT_EQ(rec->count("ready"), 1) << "the stopped meeting's connection is not reported ready";
}

TEST_F(ReconnectTest, AStartRightAfterAStopWhileDownLeavesTheOldStreamToFinish) {
    streaming("old-down", 10);
    drop();
    write(10);
    // written runs on across meetings, so the old stream's length has to be noted before the new
    // one adds to it.
    const std::uint64_t oldBytes = written;
    ASSERT_TRUE(nvtest::runUntil([&] { return socket()->getOfflineCacheSize() == static_cast<std::int64_t>(written); }));
    ASSERT_TRUE(kit.stop());
    ASSERT_TRUE(start("next"));
    // Ready events of both meetings are counted together: the first was the old connection's.
    ASSERT_TRUE(waitReady(2));  // the new meeting's connection
    EXPECT_EQ(rec->count("stop"), 0);
    clock->advance(2500);  // the old stream's retry
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1; }));
    EXPECT_EQ(server.speech().heldBytes("old-down"), oldBytes);
    EXPECT_TRUE(server.speech().heldStream("old-down") == writtenStream().substr(0, oldBytes));
    // The old stream reconnected after the new meeting had connected, so it owns the latest
    // connection.
    EXPECT_EQ(server.speech().connections().back().recordId, "old-down");
    EXPECT_EQ(server.speech().connections().back().emptyFrames, 1);

    const std::uint64_t before = written;
    write(5);
    ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().heldBytes("next") == written - before; }));
    // The new meeting's audio begins at byte before of the common record; the old stream's bytes
    // must not show up in it.
    EXPECT_EQ(server.speech().heldStream("next"), writtenStream(before));
    EXPECT_EQ(kit.getWebSocketState(), WebSocketState::READY);
    EXPECT_EQ(rec->count("ready"), 2) << "the stopped meeting's socket tells the delegates nothing more";
}

TEST_F(ReconnectTest, StopWhileTheSocketStaysDownFailsAtTheStopLimit) {
    streaming("down-limit", 10);
    server.speech().refuseConnections(1000);
    drop();
    write(5);
    ASSERT_TRUE(nvtest::runUntil([&] { return socket()->getOfflineCacheSize() == static_cast<std::int64_t>(written); }));
    ASSERT_TRUE(kit.stop());
    // Neither timer has advanced since the drop, so the retry is due in 2500 ms and the limit in
    // 60000 ms.
    ASSERT_TRUE(nvtest::runUntil([&] { return clock->pending() == 2; })) << "the retry and the stop's limit";
    // Attempts go on after the stop while its stream is down.
    const std::size_t before = connectionCount();
    clock->advance(2500);
    ASSERT_TRUE(nvtest::runUntil([&] { return connectionCount() == before + 1 && clock->pending() == 2; }));
    // Together with the 2500 ms above this reaches 59999 ms, the last moment at which the stop
    // must still be waiting.
    clock->advance(60000 - 2500 - 1);
    ASSERT_TRUE(mainQueueDone());
    EXPECT_EQ(rec->count("stop"), 0);
    clock->advance(1);
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1; }));
    ASSERT_TRUE(nvtest::runUntil([&] { return clock->pending() == 0; })) << "the series ends with the stop";
    EXPECT_EQ(server.speech().emptyFrames(), 0);
    // The five chunks written after the drop stay unsent, as giving up does not deliver them.
    EXPECT_EQ(server.speech().heldBytes("down-limit"), 10u * 6400u) << "no connection came back";
}

TEST_F(ReconnectTest, TwoMinutesWithFiveDropsArriveWholeInOrder) {
    // At 64000 bytes a second the cuts fall at 10, 32, 60, 80 and 110 seconds of audio, inside the
    // 1200 chunks (120 seconds) written at least.
    server.speech().dropAtBytes({640000, 2048000, 3840000, 5120000, 7040000});
    ASSERT_TRUE(start("resume"));
    auto drops = [&] {
        int n = 0;
        for (const auto& c : server.speech().connections()) n += c.dropped;
        return n;
    };
    // The audio queue writes a chunk about every millisecond (audio keeps coming while the socket is
    // down), at least two minutes of it, until every drop has happened; it stays at most 200 chunks
    // ahead of the server, also while the socket is down, so that what the stop still has to send
    // stays small however slowly the machine runs (the chunk that starts a resend always goes). The
    // main loop runs the sockets and moves the back-off on whenever a retry waits.
    std::atomic<bool> enough{false};
    // The audio thread and the main loop share these counters, so they are atomic. written is
    // copied into queued for the main loop, which reads written itself only after the join.
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> held{0};
    // After a reconnect the resend begins with the next chunk. If the writer waited for the server
    // to catch up at that moment, both sides would wait for each other.
    auto resendWaitsForAChunk = [&] {
        auto s = socket();
        return s && s->getWebSocketState() == WebSocketState::READY && s->getReconnectState() != ReconnectState::IDLE;
    };
    std::thread audio([&] {
        while (!enough || queued < 1200u * 6400u) {
            // The lead is capped at 200 chunks, or 20 seconds of audio. The unsigned difference
            // can't wrap as long as the server holds no duplicates, because queued is stored right
            // after a write and before this check.
            while (queued - held > 200u * 6400u && !enough && !resendWaitsForAChunk()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            write(1);
            queued = written;
            std::this_thread::sleep_for(std::chrono::microseconds(800));
        }
    });
    const bool finished = nvtest::runUntil(
        [&] {
            held = server.speech().heldBytes("resume");
            // 7500 ms is the longest delay in the schedule, so one step fires a waiting retry
            // wherever the back-off stands.
            if (clock->pending() > 0) clock->advance(7500);
            if (drops() == 5) enough = true;
            // Ready on the connection after the fifth drop.
            return enough && queued >= 1200u * 6400u && rec->count("ready") == 6 &&
                   kit.getWebSocketState() == WebSocketState::READY;
        },
        std::chrono::seconds(60));
    // Set again for the case where the wait timed out: it frees the writer from its throttle, so
    // the join can finish. The join must come before the assertion, because destroying a thread
    // that is still joinable ends the program.
    enough = true;
    audio.join();
    ASSERT_TRUE(finished) << drops() << " drops, state " << toString(kit.getWebSocketState());
    // The stop sends whatever the server still lacks before the end of stream.
    ASSERT_TRUE(stopAndWait());
    EXPECT_GE(written, 1200u * 6400u);
    EXPECT_EQ(server.speech().heldBytes("resume"), written);
    EXPECT_TRUE(server.speech().heldStream("resume") == writtenStream()) << "no gap and no duplicate";
    EXPECT_EQ(drops(), 5);
    EXPECT_EQ(server.speech().emptyFrames(), 1);
    EXPECT_EQ(rec->count("reconnectFailed"), 0);
}

}  // namespace
