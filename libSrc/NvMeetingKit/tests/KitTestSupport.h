/*
 * Gives the meeting tests one fixture that starts the server, points the kit at it and drives a
 * meeting from start to stop. Audio goes from write() through the kit to the server, which holds
 * it by record id, and the kit's reports come back through a delegate that logs them as events.
 * Tests wait by running the main queue until the log or the server shows what they expect. The kit
 * is a single shared instance, so a meeting has to be stopped before the next test begins.
 */
#pragma once
// A meeting kit talking to the cloud stand-in on loopback, with a recording delegate and virtual
// time for the kit's timers.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/SpeechService.h"
#include "NvCloudStandIn/TranslationService.h"
#include "NvCommonLib/LmTimerService.h"
#include "NvCommonLib/MainQueue.h"
#include "NvMeetingKit/AsrResult.h"
#include "NvMeetingKit/NvASRWebSocket.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvMeetingKit/OtResult.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "nvtest/MainQueueDrain.h"
#include "nvtest/NvTest.h"

namespace kittest {

// What a, b and c hold depends on the name: "state" has from, to and reason, "connect" has route,
// retry count and socket type. Values that an event does not use stay 0.
struct Event {
    std::string name;
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t c = 0;
    bool mainThread = false;
};

// Every callback takes the mutex, so reports may arrive on any thread while a test polls. Read the
// vectors through count(), named() and takeResults(), or hold the mutex.
class Recorder : public NvMeetingKitDelegate {
public:
    void onMeetingStopWithRoute(std::int64_t route) override { add("stop", route); }
    void onMeetingStart() override { add("start"); }
    void onMeetingStateChangeFrom(MeetingState from, MeetingState to, RECORDER_STATE_CHANGE_REASON reason) override {
        add("state", rawValue(from), rawValue(to), rawValue(reason));
    }
    void onMeetingDurationUpdateWithDuration(std::int64_t duration) override { add("duration", duration); }
    void onConnectWithRoute(std::int64_t route, std::int64_t retryCount, NvWebSocketType type) override {
        add("connect", route, retryCount, rawValue(type));
    }
    void onDisConnectWithRoute(std::int64_t route, NvWebSocketType type) override { add("disconnect", route, rawValue(type)); }
    void onReadyWithRetryCount(std::int64_t retryCount) override { add("ready", retryCount); }
    void onResultWithRoute(std::int64_t route, const std::shared_ptr<NvMeetingResult>& result) override {
        // The result and its event are stored under one lock, so whoever counts a "result" event
        // also finds the result itself.
        std::lock_guard lk(mutex);
        results.push_back(result);
        events.push_back({"result", route, 0, 0, MainQueue::isMainThread()});
    }
    void onErrorWithRoute(std::int64_t route, const std::string& msg) override {
        // add() takes the mutex itself and std::mutex is not recursive, so the lock for the
        // message may only be taken afterwards.
        add("error", route);
        std::lock_guard lk(mutex);
        errorMessages.push_back(msg);
    }
    void onReconnectFailedWithRoute(std::int64_t route) override { add("reconnectFailed", route); }
    void onPackSendReportWithTotal(std::int32_t total, std::int32_t noSend) override { add("pack", total, noSend); }

    int count(const std::string& name) {
        std::lock_guard lk(mutex);
        int n = 0;
        for (const auto& e : events) n += e.name == name;
        return n;
    }
    std::vector<Event> named(const std::string& name) {
        std::lock_guard lk(mutex);
        std::vector<Event> out;
        for (const auto& e : events) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    std::vector<std::shared_ptr<NvMeetingResult>> takeResults() {
        std::lock_guard lk(mutex);
        // Empties the list, so the next call returns only newer results; the "result" events stay
        // and keep counting.
        return std::exchange(results, {});
    }

    std::mutex mutex;
    std::vector<Event> events;
    std::vector<std::shared_ptr<NvMeetingResult>> results;
    std::vector<std::string> errorMessages;

private:
    void add(const std::string& name, std::int64_t a = 0, std::int64_t b = 0, std::int64_t c = 0) {
        std::lock_guard lk(mutex);
        events.push_back({name, a, b, c, MainQueue::isMainThread()});
    }
};

// The application's provider of the offset request parameters.
class OffsetProvider : public ReconnectDelegate {
public:
    // Answers at once, within the call and on the caller's thread. The url is empty until the
    // fixture fills it in.
    void requestReConnOffsetInfo(const Callback& callback) override {
        ++calls;
        callback(url, auth, appVersion);
    }
    std::string url;
    std::string auth = "user-token";
    std::int64_t appVersion = 10203;
    int calls = 0;
};

// A recognisable PCM pattern: byte i of the stream is a function of i.
inline NvMeetingKit::Bytes pcmChunk(std::uint64_t offset, std::size_t size) {
    NvMeetingKit::Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t k = offset + i;
        // The k / 251 term breaks the 256-byte cycle of k * 7. Without it, chunks of 6400 bytes
        // (25 * 256) would all be identical and a swapped or lost one could not be told from its
        // neighbour. For k = 300 the value is 2100 + 1 = 2101, which leaves 53.
        b[i] = static_cast<std::uint8_t>((k * 7 + k / 251) & 0xFF);
    }
    return b;
}

class KitTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The server comes first, because the CA file and the addresses used below are taken from
        // it.
        ASSERT_TRUE(server.start({}, &error)) << error;
        trust = std::make_unique<nvtest::ScopedEnv>(NvNetConfig::CA_FILE_ENV, server.caFile());
        // From here on the timers follow the virtual clock and not real time; TearDown takes it
        // out again.
        LmTimerService::setShared(clock);
        server.speech().setResultInterval(0);
        kit.meetingType = NvMeetingType::NORMAL;
        kit.registerDelegate(rec);
        provider->url = server.httpsBase() + SpeechService::OFFSET_PATH;
        kit.setReconnectDelegate(provider);
    }

    void TearDown() override {
        // stop() returns false when there is no meeting to end, and then there is nothing to wait
        // for.
        if (kit.stop()) nvtest::runUntil([&] { return rec->count("stop") > 0; }, std::chrono::seconds(5));
        nvtest::spinFor(std::chrono::milliseconds(20));
        LmTimerService::setShared(nullptr);
    }

    // Runs what the main queue holds and what that posts in turn: the socket's delayed steps, its
    // offset replies and its reports all arrive there (the barrier for checks that nothing followed).
    static bool mainQueueDone() { return nvtest::drainMainQueue() && nvtest::drainMainQueue(); }

    std::string speechAddress() const { return server.wssBase() + SpeechService::STREAM_PATH; }
    std::string translationAddress() const { return server.wssBase() + TranslationService::PATH; }

    bool start(const std::string& recordId, std::int32_t duration = 0, const std::string& userId = "user1") {
        return kit.start(speechAddress(), translationAddress(), "tok", userId, "dev1", recordId, duration, "cn", "en");
    }

    bool waitReady(int readyCount = 1) {
        return nvtest::runUntil([&] { return rec->count("ready") >= readyCount; });
    }

    // Writes n chunks of the pattern, continuing the meeting's stream.
    void write(int n, std::size_t size = 6400) {
        for (int i = 0; i < n; ++i) {
            // The duration is in proportion to the size: 6400 * 1000 / 64000 = 100. The division
            // drops the remainder, so a chunk of under 64 bytes counts as 0.
            kit.writeData(pcmChunk(written, size), static_cast<std::int64_t>(size * 1000 / 64000));
            // The offset of the next chunk, carried on across meetings. It has no lock, so only
            // one thread may write at a time, and others may read it only once that thread is
            // done.
            written += size;
        }
    }

    std::string writtenStream(std::uint64_t from = 0) const {
        // Rebuilds the stream from its first byte and then skips the first from bytes, so from
        // must not exceed written.
        const auto b = pcmChunk(0, written);
        return std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
    }

    // A stop behind a long stream waits for all of it to go out: a loaded machine may need longer than
    // the usual bound for that.
    bool stopAndWait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        if (!kit.stop()) return false;
        // Counts every stop since the fixture was made. After an earlier stop this would be true
        // at once, so a test with a second meeting has to wait for its own count.
        return nvtest::runUntil([&] { return rec->count("stop") > 0; }, bound);
    }

    nvtest::ScopedUserDirs dirs;
    CloudServer server;
    std::unique_ptr<nvtest::ScopedEnv> trust;
    std::shared_ptr<LmVirtualTimerService> clock = std::make_shared<LmVirtualTimerService>();
    NvMeetingKit& kit = NvMeetingKit::getInstance();
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<OffsetProvider> provider = std::make_shared<OffsetProvider>();
    std::uint64_t written = 0;
};

}  // namespace kittest
