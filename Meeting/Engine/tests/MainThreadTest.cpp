// The main thread never waits on the engine's queue: while a meeting's recorder keeps failing to open
// a side (and the engine waits for it), the page's reads and commands on the main thread (and the
// window's close, which clears the routing) return at once and the main loop keeps turning.
#include "EngineTestSupport.h"

#include <glib.h>

#include <thread>

#include "AudioCore/CAPlayThrough.h"

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

// The sound server's input host on a microphone that has gone: every try to open it fails as the
// server answers for a device it no longer has.
class GoneDeviceHost final : public CAPlayThroughHost {
public:
    static constexpr std::uint32_t kGoneDevice = 0x7FFFFFF0u;
    int Create(std::uint32_t) override { return mHost.Create(kGoneDevice); }
    void Destroy() override { mHost.Destroy(); }
    void SetBlocks(StateBlock stateBlock, DataBlock dataBlock) override {
        mHost.SetBlocks(std::move(stateBlock), std::move(dataBlock));
    }
    int Start() override { return mHost.Start(); }
    int Stop() override { return mHost.Stop(); }
    bool HasRecorder() const override { return mHost.HasRecorder(); }
    bool IsRunning() const override { return mHost.IsRunning(); }

private:
    SoundServerPlayThroughHost mHost;
};

struct Ticks {
    std::shared_ptr<NvMeetingManager> engine;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longestGap{};
    // The longest time a tick's calls kept the main thread, less the time a busy machine kept it from a
    // processor: what the engine made it wait.
    std::chrono::steady_clock::duration longestInEngine{};
    int count = 0;
    std::shared_ptr<std::atomic<bool>> clearing = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> cleared = std::make_shared<std::atomic<int>>(0);
};

// Every 10 ms, what the page asks of the engine on the main thread.
gboolean tick(gpointer data) {
    auto& t = *static_cast<Ticks*>(data);
    const auto starvedBefore = nvtest::runQueueWait();
    const auto begin = std::chrono::steady_clock::now();
    t.longestGap = std::max(t.longestGap, begin - t.last);
    NvMeetingManager& e = *t.engine;
    (void)e.isDeviceConnect();
    (void)e.getMicDeviceName();
    (void)e.getCurrentSupportDevice();
    (void)e.isBluetoothConnected();
    (void)e.isSupportDevice("Desk Mic");
    (void)e.supportDeviceArray();
    (void)e.isSoftInMute();
    e.setIsSoftOutMute(false);
    e.switchAggregateOutputDevice("rebind AggregateOutput");
    // The page's environment switch closes the window: the routing is cleared (one at a time).
    if (t.count % 10 == 0 && !t.clearing->exchange(true)) {
        e.clearAudioAggregate("normalCloseApp", [clearing = t.clearing, cleared = t.cleared] {
            ++*cleared;
            *clearing = false;
        });
    }
    t.last = std::chrono::steady_clock::now();
    const auto starved = nvtest::runQueueWait() - starvedBefore;
    t.longestInEngine = std::max(t.longestInEngine, t.last - begin - std::min<std::chrono::steady_clock::duration>(
                                                                          starved, t.last - begin));
    ++t.count;
    return G_SOURCE_CONTINUE;
}

class MainThreadTest : public SoundFixture {};

TEST_F(MainThreadTest, NeverWaitsWhileTheRecorderRetriesAFailingSide) {
    Journal journal;
    auto kit = std::make_shared<RecordingKit>(journal);
    auto upload = std::make_shared<HeldUpload>(journal);
    upload->autoComplete = true;
    NvMeetingManager::Collaborators c;
    c.kit = kit;
    c.upload = upload;
    c.recorderHosts = [](RecorderSide side) -> std::unique_ptr<CAPlayThroughHost> {
        if (side == RecorderSide::DEVICE) return std::make_unique<GoneDeviceHost>();
        return SoundServerPlayThroughHost::make(side);
    };
    auto engine = EngineLifetime::make(c);
    engine->create();

    Ticks ticks;
    ticks.engine = engine;
    const guint source = g_timeout_add(10, &tick, &ticks);
    // The meeting bridge's queue: a start, and a pause while the recorder still retries the
    // microphone (the engine waits for the recorder to stop), then the resume and the stop.
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration busy{};
    std::thread bridge([&] {
        const auto begin = std::chrono::steady_clock::now();
        engine->start("wss", "otWss", "token", "user", "device", "record", "obj1", 0, "cn", "en");
        engine->pause(RECORDER_STATE_CHANGE_REASON::REASON_USER);
        engine->resume(RECORDER_STATE_CHANGE_REASON::REASON_USER);
        engine->stop();
        engine->performSync([] {});
        busy = std::chrono::steady_clock::now() - begin;
        done = true;
    });
    const bool finished = nvtest::runUntil([&] { return done.load(); }, 60s);
    g_source_remove(source);
    bridge.join();
    ASSERT_TRUE(finished);
    // The fixture shows the fault: the engine was busy with the failing side for seconds.
    EXPECT_GE(busy, 1s);
    EXPECT_GT(ticks.count, 10);
    EXPECT_TRUE(nvtest::runUntil([&] { return ticks.cleared->load() > 0; }));
    EXPECT_LT(ticks.longestInEngine, 100ms)
        << "the main thread waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ticks.longestInEngine).count()
        << " ms in the engine (longest gap between ticks "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ticks.longestGap).count() << " ms)";
    engine->destroy();
}

}  // namespace
