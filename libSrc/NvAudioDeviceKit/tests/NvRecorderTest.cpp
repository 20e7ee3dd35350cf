#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "NvAudioDeviceKit/NvLocalRecorder.h"
#include "NvAudioDeviceKit/NvRecorder.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmTimerService.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

using nvtest::PulseServer;

namespace {

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Channel `channel` of interleaved 16-bit frames as floats.
std::vector<float> channelOf(const std::vector<std::uint8_t>& bytes, std::size_t channels, std::size_t channel) {
    std::vector<float> out;
    const std::size_t frame = channels * 2;
    for (std::size_t i = 0; i + frame <= bytes.size(); i += frame) {
        std::int16_t v;
        std::memcpy(&v, &bytes[i + channel * 2], 2);
        out.push_back(static_cast<float>(v) / 32768.0f);
    }
    return out;
}

// What an nvrecorder callback receives.
struct Sink {
    std::mutex m;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint8_t> bytes;
    std::atomic<bool> stopFromCallback{false};
    std::atomic<int> inside{0};         // callbacks running now
    std::atomic<int> stopsReturned{0};  // stops made from a callback that have returned
    nvrecorder* record = nullptr;

    static void callback(void* userData, const void* data, std::uint32_t size) {
        auto* self = static_cast<Sink*>(userData);
        ++self->inside;
        {
            std::lock_guard lk(self->m);
            self->sizes.push_back(size);
            const auto* b = static_cast<const std::uint8_t*>(data);
            self->bytes.insert(self->bytes.end(), b, b + size);
        }
        if (self->stopFromCallback) {
            nvrecorder_stop_record(self->record);
            ++self->stopsReturned;
        }
        --self->inside;
    }
    std::size_t count() {
        std::lock_guard lk(m);
        return sizes.size();
    }
};

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.log(); }
    nvtest::ScopedUserDirs dirs;
    PulseServer server;
};

// Virtual time for the recorder's watchdog, for one test.
struct VirtualTime {
    std::shared_ptr<LmVirtualTimerService> service = std::make_shared<LmVirtualTimerService>();
    VirtualTime() { LmTimerService::setShared(service); }
    ~VirtualTime() { LmTimerService::setShared(nullptr); }
};

}  // namespace

TEST(NvRecorderFormat, BufferSizesFollowTheFormatAndTheFloatDuration) {
    NvAudioStreamFormat f;
    setupAudioFormat(&f, 16000, 4);
    EXPECT_EQ(f.sampleRate, 16000);
    EXPECT_EQ(f.formatFlags, 12u);
    EXPECT_EQ(f.bitsPerChannel, 16u);
    EXPECT_EQ(f.channelsPerFrame, 4u);
    EXPECT_EQ(f.framesPerPacket, 1u);
    EXPECT_EQ(f.bytesPerFrame, 8u);
    EXPECT_EQ(f.bytesPerPacket, 8u);

    NvAudioStreamFormat packetsOnly = f;
    packetsOnly.bytesPerFrame = 0;
    NvAudioStreamFormat nothing = packetsOnly;
    nothing.bytesPerPacket = 0;
    nothing.framesPerPacket = 0;
    const struct {
        const NvAudioStreamFormat& format;
        float seconds;
        std::uint32_t maxPacket;
        std::int32_t bytes;
    } cases[] = {
        {f, 0.1f, 0, 12808},  // 0.1f is a little above 0.1: 1601 frames
        {f, 0.05f, 0, 6408},
        {f, 1.0f, 0, 128000},
        {packetsOnly, 0.1f, 0, 12808},
        {nothing, 0.1f, 0, 0},
        {nothing, 0.1f, 10, 16010},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(computeRecordBufferSize(c.format, c.seconds, c.maxPacket), c.bytes) << c.seconds;
    }
}

TEST_F(RecorderTest, RecordsTheDefaultInputInWholeBuffersAndPausesAndStops) {
    auto record = nvrecorder_new();
    Sink sink;
    ASSERT_EQ(nvrecorder_start_record(record.get(), nullptr, 16000, 4, &Sink::callback, &sink, 100), 0);
    EXPECT_EQ(nvrecorder_get_state(record.get()), NVRECORDER_RECORDING);
    ASSERT_TRUE(waitFor([&] { return sink.count() >= 8; }));

    EXPECT_EQ(nvrecorder_pause_record(record.get()), 0);
    EXPECT_EQ(nvrecorder_get_state(record.get()), NVRECORDER_PAUSED);
    const auto paused = sink.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.count(), paused);

    EXPECT_EQ(nvrecorder_resume_record(record.get()), 0);
    EXPECT_EQ(nvrecorder_get_state(record.get()), NVRECORDER_RECORDING);
    ASSERT_TRUE(waitFor([&] { return sink.count() >= paused + 3; }));
    EXPECT_EQ(nvrecorder_stop_record(record.get()), 0);
    EXPECT_EQ(nvrecorder_get_state(record.get()), NVRECORDER_STOPPED);
    const auto stopped = sink.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.count(), stopped);

    std::lock_guard lk(sink.m);
    for (std::size_t i = 0; i + 1 < sink.sizes.size(); ++i) EXPECT_EQ(sink.sizes[i], 12808u);  // the last may be partial
    auto samples = channelOf(sink.bytes, 4, 0);
    samples.erase(samples.begin(), samples.begin() + 1600);
    EXPECT_NEAR(nvtest::toneFrequency(samples, 16000), PulseServer::kMicrophoneHz, 3);
}

// What was recorded before a pause has reached the callback when the pause returns: nothing of it
// follows later, also when the callback is slow.
TEST_F(RecorderTest, APauseReturnsOnceWhatCameBeforeItHasBeenDelivered) {
    auto record = nvrecorder_new();
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false, pauseReturned = false;
    std::size_t calls = 0;
    auto callback = [&] {
        std::unique_lock lk(m);
        ++calls;
        if (entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    };
    using Callback = decltype(callback);
    ASSERT_EQ(nvrecorder_start_record(
                  record.get(), nullptr, 16000, 2,
                  [](void* userData, const void*, std::uint32_t) { (*static_cast<Callback*>(userData))(); }, &callback,
                  50),
              0);
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
    }
    // The first buffer holds the callback; later ones wait behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::size_t atPause = 0;
    std::thread pauser([&] {
        EXPECT_EQ(nvrecorder_pause_record(record.get()), 0);
        std::lock_guard lk(m);
        pauseReturned = true;
        atPause = calls;
        cv.notify_all();
    });
    {
        // A pause that does not wait for the callback returns at once; one that does waits for the release.
        std::unique_lock lk(m);
        cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return pauseReturned; });
        release = true;
        cv.notify_all();
    }
    pauser.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lk(m);
        EXPECT_EQ(calls, atPause);
    }
    EXPECT_EQ(nvrecorder_stop_record(record.get()), 0);
}

TEST_F(RecorderTest, BufferDurationsAreKeptBetween50And1000Ms) {
    const struct {
        std::uint32_t askedMs;
        std::uint32_t bytes;
    } cases[] = {{20, 6408}, {5000, 128000}};
    for (const auto& c : cases) {
        auto record = nvrecorder_new();
        Sink sink;
        ASSERT_EQ(nvrecorder_start_record(record.get(), nullptr, 16000, 4, &Sink::callback, &sink, c.askedMs), 0);
        ASSERT_TRUE(waitFor([&] { return sink.count() >= 1; }));
        nvrecorder_delete(std::move(record));
        std::lock_guard lk(sink.m);
        EXPECT_EQ(sink.sizes[0], c.bytes) << c.askedMs;
    }
}

TEST_F(RecorderTest, TheDeviceUidChoosesWhatIsRecorded) {
    auto record = nvrecorder_new();
    Sink sink;
    ASSERT_EQ(nvrecorder_start_record(record.get(), PulseServer::kVirtual, 48000, 1, &Sink::callback, &sink, 100), 0);
    ASSERT_TRUE(server.playTone(PulseServer::kVirtual, 1000, 1.0));
    // The tone's tail is still on its way when playback drains: wait for half a second of what follows it.
    const auto recorded = [&] {
        std::lock_guard lk(sink.m);
        return sink.bytes.size() / 2;
    };
    const auto atDrain = recorded();
    ASSERT_TRUE(waitFor([&] { return recorded() >= atDrain + 24000u; })) << recorded();
    nvrecorder_stop_record(record.get());
    std::lock_guard lk(sink.m);
    auto samples = channelOf(sink.bytes, 1, 0);
    std::vector<float> loud;
    for (std::size_t i = 0; i + 4800 <= samples.size(); i += 4800) {
        std::vector<float> win(samples.begin() + static_cast<std::ptrdiff_t>(i),
                               samples.begin() + static_cast<std::ptrdiff_t>(i + 4800));
        if (nvtest::rms(win) > 0.2) loud.insert(loud.end(), win.begin(), win.end());
    }
    ASSERT_GE(loud.size(), 4800u * 5);
    EXPECT_NEAR(nvtest::toneFrequency(loud, 48000), 1000, 10);
}

TEST_F(RecorderTest, TheCallbackMayStopItsOwnRecordAndDeleteEndsEverything) {
    auto record = nvrecorder_new();
    Sink sink;
    sink.record = record.get();
    sink.stopFromCallback = true;
    ASSERT_EQ(nvrecorder_start_record(record.get(), nullptr, 16000, 2, &Sink::callback, &sink, 50), 0);
    ASSERT_TRUE(waitFor([&] { return nvrecorder_get_state(record.get()) == NVRECORDER_STOPPED; }));
    // The stop made inside the callback has returned and the callback has ended.
    ASSERT_TRUE(waitFor([&] { return sink.stopsReturned >= 1 && sink.inside == 0; }));
    const auto count = sink.count();
    EXPECT_GE(count, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.count(), count);

    Sink other;
    ASSERT_EQ(nvrecorder_start_record(record.get(), nullptr, 16000, 2, &Sink::callback, &other, 50), 0);
    ASSERT_TRUE(waitFor([&] { return other.count() >= 2; }));
    EXPECT_EQ(nvrecorder_delete(std::move(record)), 0);
    const auto atDelete = other.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(other.count(), atDelete);
}

TEST_F(RecorderTest, AStartOnAMissingDeviceFailsAfterItsRetries) {
    auto record = nvrecorder_new();
    Sink sink;
    EXPECT_NE(nvrecorder_start_record(record.get(), "no_such_source", 16000, 4, &Sink::callback, &sink, 100), 0);
    EXPECT_EQ(nvrecorder_get_state(record.get()), NVRECORDER_STOPPED);
    EXPECT_EQ(nvrecorder_stop_record(record.get()), 0);
}

TEST_F(RecorderTest, LocalRecorderKeepsChannelsZeroAndTwoOfWholeFrames) {
    NvLocalRecorder rec;
    std::vector<std::vector<std::uint8_t>> chunks;
    // Only the data callback is exercised, with the block of a finished recording.
    rec.startRecorder([&](std::int32_t type, const std::vector<std::uint8_t>& data) {
        EXPECT_EQ(type, NvLocalRecorder::MIX_DATA_TYPE);
        chunks.push_back(data);
    });
    rec.stopRecorder();
    chunks.clear();
    std::vector<std::uint8_t> big(12808);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t> twelve = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    NvLocalRecorder::nvrecorder_call_back(&rec, big.data(), static_cast<std::uint32_t>(big.size()));
    NvLocalRecorder::nvrecorder_call_back(&rec, twelve.data(), 12);
    NvLocalRecorder::nvrecorder_call_back(&rec, twelve.data(), 7);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), 6404u);
    EXPECT_EQ(std::vector<std::uint8_t>(chunks[0].begin(), chunks[0].begin() + 8),
              (std::vector<std::uint8_t>{0, 1, 4, 5, 8, 9, 12, 13}));
    EXPECT_EQ(chunks[1], (std::vector<std::uint8_t>{0, 1, 4, 5}));
    EXPECT_TRUE(chunks[2].empty());
}

TEST(NvLocalRecorderMix, DurationArithmetic) {
    NvLocalRecorder rec;
    const std::vector<std::uint8_t> second(64000), chunk(6404);
    EXPECT_EQ(rec.calDurationByData(&second), 1000);
    EXPECT_EQ(rec.calDurationByData(&chunk), 100);
    EXPECT_EQ(rec.calDurationByData(nullptr), 0);
    EXPECT_EQ(rec.calDataByDuration(1000), 64000);
    EXPECT_EQ(rec.calDataByDuration(100), 6400);
}

TEST_F(RecorderTest, LocalRecorderWritesTwoChannelChunksToItsOwnCacheFile) {
    // The speech kit's resend cache lives in the same folder and must survive a recording.
    auto resend = FileUtils::getCacheFile("nvrecorder-mix.pcm");
    ASSERT_TRUE(resend);
    nvtest::writeFile(*resend, "resend cache");

    NvLocalRecorder rec;
    std::mutex m;
    std::vector<std::uint8_t> all;
    std::vector<std::size_t> sizes;
    EXPECT_TRUE(rec.startRecorder([&](std::int32_t, const std::vector<std::uint8_t>& data) {
        std::lock_guard lk(m);
        sizes.push_back(data.size());
        all.insert(all.end(), data.begin(), data.end());
    }));
    EXPECT_TRUE(rec.isRecordStart());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lk(m);
        return sizes.size() >= 15;
    }));
    rec.stopRecorder();
    EXPECT_FALSE(rec.isRecordStart());

    EXPECT_NE(rec.cacheFilePath(), *resend);
    EXPECT_EQ(nvtest::readFile(*resend), "resend cache");
    const std::string file = nvtest::readFile(rec.cacheFilePath());
    std::lock_guard lk(m);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 6404u);
    // The file holds every chunk the block saw, from the first one on.
    ASSERT_EQ(file.size(), all.size());
    EXPECT_EQ(0, std::memcmp(file.data(), all.data(), file.size()));
    auto left = channelOf(all, 2, 0);
    left.erase(left.begin(), left.begin() + 1600);
    EXPECT_NEAR(nvtest::toneFrequency(left, 16000), PulseServer::kMicrophoneHz, 3);
}

TEST_F(RecorderTest, WatchdogStopsOnceDataFlows) {
    VirtualTime time;
    NvLocalRecorder rec;
    std::atomic<int> chunks{0};
    ASSERT_TRUE(rec.startRecorder([&](std::int32_t, const std::vector<std::uint8_t>&) { ++chunks; }));
    EXPECT_EQ(time.service->pending(), 1u);
    ASSERT_TRUE(waitFor([&] { return chunks >= 10; }));
    time.service->advance(5000);
    EXPECT_EQ(time.service->pending(), 0u);  // the watchdog is gone
    const int before = chunks;
    ASSERT_TRUE(waitFor([&] { return chunks >= before + 3; }));  // and the recording goes on
    rec.stopRecorder();
}

TEST_F(RecorderTest, WatchdogRestartsASilentRecordingThreeTimes) {
    ASSERT_TRUE(server.stallSource(PulseServer::kMicrophone));
    VirtualTime time;
    NvLocalRecorder rec;
    // PipeWire hands a stream of a source that delivers nothing a moment of silence as it starts:
    // no sound is what counts.
    std::atomic<int> chunks{0};
    ASSERT_TRUE(rec.startRecorder([&](std::int32_t, const std::vector<std::uint8_t>& data) {
        if (std::any_of(data.begin(), data.end(), [](std::uint8_t b) { return b != 0; })) ++chunks;
    }));
    auto outputIndex = [&] {
        const auto out = server.pactl({"list", "short", "source-outputs"}).value_or("");
        return out.empty() ? -1 : std::stoi(out);
    };
    int last = outputIndex();
    ASSERT_GE(last, 0);
    for (int restart = 1; restart <= 3; ++restart) {
        time.service->advance(restart == 1 ? 5000 : 2500);  // a tick without data: stopped
        EXPECT_EQ(outputIndex(), -1) << restart;
        EXPECT_FALSE(rec.isRecordStart());
        time.service->advance(2500);  // started again: a new stream (the server numbers them upwards)
        const int now = outputIndex();
        EXPECT_GT(now, last) << restart;
        last = now;
        EXPECT_TRUE(rec.isRecordStart());
    }
    time.service->advance(10000);  // the countdown has ended: left alone
    EXPECT_EQ(outputIndex(), last);
    EXPECT_EQ(time.service->pending(), 0u);
    EXPECT_EQ(chunks, 0);
    rec.stopRecorder();
}

// A stop that comes while a watchdog tick is taking the silent recording down: the restart that
// tick plans must not follow the stop.
TEST_F(RecorderTest, AStopDuringAWatchdogRestartStaysStopped) {
    VirtualTime time;
    NvLocalRecorder rec;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // The first chunk holds the delivery until released, so the tick's stop waits on it.
    ASSERT_TRUE(rec.startRecorder([&](std::int32_t, const std::vector<std::uint8_t>&) {
        std::unique_lock lk(m);
        if (entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    }));
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
    }
    auto outputs = [&] { return server.pactl({"list", "short", "source-outputs"}).value_or("?"); };
    std::thread tick([&] { time.service->advance(5000); });  // fewer than 10 chunks: stop and plan a restart
    ASSERT_TRUE(waitFor([&] { return outputs().empty(); }));
    std::thread stopper([&] { rec.stopRecorder(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stop is under way
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    stopper.join();
    tick.join();
    time.service->advance(10000);
    EXPECT_FALSE(rec.isRecordStart());
    EXPECT_EQ(outputs(), "");
}

// A start with a new block while the old block is at work on a chunk: the old one finishes with its
// own state intact, and the new one gets the chunks of the new recording.
TEST_F(RecorderTest, ANewBlockDoesNotPullTheOldOneAwayWhileItRuns) {
    NvLocalRecorder rec;
    std::atomic<bool> inside{false};
    std::atomic<int> oldCalls{0}, newCalls{0};
    const std::string label(64, 'x');  // state the block keeps on the heap
    ASSERT_TRUE(rec.startRecorder([&, label](std::int32_t, const std::vector<std::uint8_t>&) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(label, std::string(64, 'x'));
        ++oldCalls;
    }));
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    ASSERT_TRUE(rec.startRecorder([&](std::int32_t, const std::vector<std::uint8_t>&) { ++newCalls; }));
    ASSERT_TRUE(waitFor([&] { return newCalls >= 3; }));
    rec.stopRecorder();
    EXPECT_GE(oldCalls, 1);
}

TEST_F(RecorderTest, PauseAndResumeLeaveNoWatchdog) {
    VirtualTime time;
    NvLocalRecorder rec;
    ASSERT_TRUE(rec.startRecorder());
    EXPECT_EQ(time.service->pending(), 1u);
    rec.pauseRecorder();
    EXPECT_FALSE(rec.isRecordStart());
    rec.resumeRecorder();
    EXPECT_TRUE(rec.isRecordStart());
    EXPECT_EQ(time.service->pending(), 0u);
    rec.stopRecorder();
}

namespace {

// A source that delivers at the pace asked for (the test microphone hands over seconds at once,
// so that many buffers are under way together).
constexpr const char* kSteadySource = "steady";
bool addSteadySource(const PulseServer& server) {
    return server.loadModule("module-null-source", std::string("source_name=") + kSteadySource + " rate=16000 channels=4")
        .has_value();
}

// How many different places the buffers lived in, leaving out the first few (while the first
// buffers are under way, new ones are needed).
std::size_t steadyStorage(const std::vector<const std::uint8_t*>& storage) {
    constexpr std::size_t kStartUp = 5;
    if (storage.size() <= kStartUp) return 0;
    return std::set<const std::uint8_t*>(storage.begin() + kStartUp, storage.end()).size();
}

std::size_t distinct(const std::vector<const std::uint8_t*>& storage) {
    return std::set<const std::uint8_t*>(storage.begin(), storage.end()).size();
}

// What a buffer callback receives: either it keeps every buffer or it only looks at them.
struct BufferSink {
    std::mutex m;
    bool keep = false;
    std::vector<std::vector<std::uint8_t>> kept;
    std::vector<std::size_t> sizes;
    std::vector<const std::uint8_t*> storage;  // where the buffers it saw live

    static void callback(void* userData, std::vector<std::uint8_t>&& buffer) {
        auto* self = static_cast<BufferSink*>(userData);
        std::lock_guard lk(self->m);
        self->sizes.push_back(buffer.size());
        self->storage.push_back(buffer.data());
        if (self->keep) self->kept.push_back(std::move(buffer));
    }
    std::size_t count() {
        std::lock_guard lk(m);
        return sizes.size();
    }
};

}  // namespace

// Handed over whole, a buffer either stays with the callback (moved out, no copy) or, left in
// place, is filled again: a callback that only looks allocates nothing per buffer.
TEST_F(RecorderTest, BuffersHandedOverWholeAreKeptOrFilledAgain) {
    ASSERT_TRUE(addSteadySource(server));
    for (const bool keep : {true, false}) {
        auto record = nvrecorder_new();
        BufferSink sink;
        sink.keep = keep;
        // The tone of the default input when kept, to see the bytes arrive intact.
        ASSERT_EQ(nvrecorder_start_record_buffers(record.get(), keep ? nullptr : kSteadySource, 16000, 4,
                                                  &BufferSink::callback, &sink, 100),
                  0);
        ASSERT_TRUE(waitFor([&] { return sink.count() >= 15; })) << keep;
        EXPECT_EQ(nvrecorder_stop_record(record.get()), 0);

        std::lock_guard lk(sink.m);
        for (std::size_t i = 0; i + 1 < sink.sizes.size(); ++i) EXPECT_EQ(sink.sizes[i], 12808u) << keep;
        if (!keep) {
            EXPECT_LE(steadyStorage(sink.storage), 3u);
            continue;
        }
        EXPECT_EQ(distinct(sink.storage), sink.sizes.size());
        std::vector<std::uint8_t> all;
        for (const auto& b : sink.kept) all.insert(all.end(), b.begin(), b.end());
        auto samples = channelOf(all, 4, 0);
        samples.erase(samples.begin(), samples.begin() + 1600);
        EXPECT_NEAR(nvtest::toneFrequency(samples, 16000), PulseServer::kMicrophoneHz, 3);
    }
}

// The block gets the record's own buffer with the channels picked in place; it may keep it, and
// the cache file still holds every chunk.
TEST_F(RecorderTest, LocalRecorderBlockMayKeepItsChunks) {
    ASSERT_TRUE(addSteadySource(server));
    for (const bool keep : {true, false}) {
        if (!keep) {
            ASSERT_TRUE(server.setDefaultSource(kSteadySource));
        }
        NvLocalRecorder rec;
        std::mutex m;
        std::vector<std::vector<std::uint8_t>> kept;
        std::vector<std::uint8_t> seen;
        std::vector<const std::uint8_t*> storage;
        ASSERT_TRUE(rec.startRecorder([&](std::int32_t, std::vector<std::uint8_t>&& data) {
            std::lock_guard lk(m);
            storage.push_back(data.data());
            seen.insert(seen.end(), data.begin(), data.end());
            if (keep) kept.push_back(std::move(data));
        }));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lk(m);
            return storage.size() >= 15;
        }));
        rec.stopRecorder();
        std::lock_guard lk(m);
        const std::string file = nvtest::readFile(rec.cacheFilePath());
        ASSERT_EQ(file.size(), seen.size()) << keep;
        EXPECT_EQ(0, std::memcmp(file.data(), seen.data(), file.size())) << keep;
        if (keep) {
            std::vector<std::uint8_t> joined;
            for (const auto& b : kept) joined.insert(joined.end(), b.begin(), b.end());
            EXPECT_EQ(joined, seen);
            EXPECT_EQ(distinct(storage), storage.size());
        } else {
            EXPECT_LE(steadyStorage(storage), 3u);
        }
    }
}
