#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "AudioCore/SpecDeviceRecorder.h"
#include "AudioTestUtil.h"
#include "ScriptedHost.h"
#include "nvtest/NvTest.h"

using namespace audiotest;
using std::chrono::milliseconds;

namespace {

constexpr std::uint32_t MIC = 7;
constexpr std::uint32_t VIRTUAL = 9;

struct Init {
    bool ok;
    int device;
    int virt;
};

class RecorderTest : public testing::Test {
protected:

    void SetUp() override { useRates(16000, 16000); }

    void TearDown() override { recorder.reset(); }

    // Hosts capturing at these rates; call before the first start.
    void useRates(double device, double virt) {
        pending[RecorderSide::DEVICE] = std::make_unique<ScriptedHost>(device);
        pending[RecorderSide::VIRTUAL] = std::make_unique<ScriptedHost>(virt);
        hosts[RecorderSide::DEVICE] = pending[RecorderSide::DEVICE].get();
        hosts[RecorderSide::VIRTUAL] = pending[RecorderSide::VIRTUAL].get();
        recorder = std::make_unique<SpecDeviceRecorder>(
            [this](RecorderSide side) { return std::unique_ptr<CAPlayThroughHost>(std::move(pending[side])); },
            [this](milliseconds d) {
                std::lock_guard lk(mu);
                sleeps.push_back(d);
            });
    }

    ScriptedHost& device() { return *hosts[RecorderSide::DEVICE]; }
    ScriptedHost& virt() { return *hosts[RecorderSide::VIRTUAL]; }

    // Starts and waits for the init callback.
    void start(bool deviceOn = true, bool virtualOn = true, std::uint32_t deviceId = MIC) {
        const std::size_t before = initCount();
        recorder->startRecorderWithDevice(
            AudioDeviceInfo(deviceId, "Mic", deviceOn), AudioDeviceInfo(VIRTUAL, "Virtual Audio", virtualOn),
            [this](bool ok, int d, int v) {
                std::lock_guard lk(mu);
                inits.push_back({ok, d, v});
            },
            [this](int type, const Bytes& data) {
                EXPECT_EQ(type, 2);
                if (onChunk) onChunk(data);
                std::lock_guard lk(mu);
                chunks.push_back(data);
            },
            [this](const std::string& text) {
                std::lock_guard lk(mu);
                logs.push_back(text);
            });
        ASSERT_TRUE(nvtest::runUntil([&] { return initCount() > before; }));
    }

    std::size_t initCount() {
        std::lock_guard lk(mu);
        return inits.size();
    }
    Init lastInit() {
        std::lock_guard lk(mu);
        return inits.back();
    }
    bool logged(const std::string& line) {
        std::lock_guard lk(mu);
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    std::vector<Bytes> takeChunks() {
        std::lock_guard lk(mu);
        return std::exchange(chunks, {});
    }

    std::map<RecorderSide, std::unique_ptr<ScriptedHost>> pending;
    std::map<RecorderSide, ScriptedHost*> hosts;
    std::unique_ptr<SpecDeviceRecorder> recorder;
    std::function<void(const Bytes&)> onChunk;  // called on the recorder's queue

    std::mutex mu;
    std::vector<Init> inits;
    std::vector<Bytes> chunks;
    std::vector<std::string> logs;
    std::vector<milliseconds> sleeps;
};

// ---- Pairing and merging ---------------------------------------------------------------------

struct Feed {
    RecorderSide side;
    std::size_t frames;
};
// The samples each side gave to one chunk; the rest of its channel is silence.
struct Taken {
    std::size_t device;
    std::size_t virt;
};
struct PairCase {
    const char* name;
    bool deviceOn, virtualOn, inMute, outMute;
    std::vector<Feed> feeds;
    std::vector<Taken> chunks;
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

constexpr auto D = RecorderSide::DEVICE;
constexpr auto V = RecorderSide::VIRTUAL;

const PairCase kPairCases[] = {
    {"SamePace", true, true, false, false, {{D, 1600}, {V, 1600}, {D, 1600}, {V, 1600}, {V, 1600}, {D, 1600}},
     {{1600, 1600}, {1600, 1600}, {1600, 1600}}},
    {"SilentSideWaitsForMoreThanOneChunk", true, true, false, false, {{D, 1600}, {D, 1}}, {{1600, 0}}},
    {"LeadOfExactlyOneChunkWaits", true, true, false, false, {{V, 1600}, {D, 1600}}, {{1600, 1600}}},
    {"LongLeadGoesOutWithWhatTheOtherSideHas", true, true, false, false, {{V, 1500}, {D, 4700}},
     {{1600, 1500}, {1600, 0}}},
    {"VirtualNotEnabled", true, false, false, false, {{D, 3201}, {V, 1600}}, {{1600, 0}, {1600, 0}}},
    {"DeviceNotEnabled", false, true, false, false, {{V, 3201}, {D, 1600}}, {{0, 1600}, {0, 1600}}},
    {"NeitherEnabled", false, false, false, false, {{D, 4000}, {V, 4000}}, {}},
    {"InMute", true, true, true, false, {{D, 1600}, {V, 1600}}, {{1600, 1600}}},
    {"OutMuteWithShorterVirtualChunk", true, true, false, true, {{V, 1500}, {D, 4700}}, {{1600, 1500}, {1600, 0}}},
    {"OutMuteWithoutDevice", false, true, false, true, {{V, 3201}}, {{0, 1600}, {0, 1600}}},
};

class PairingTest : public RecorderTest, public testing::WithParamInterface<PairCase> {};

// Device samples count 1, 2, 3 … and virtual ones −1, −2, −3 …, so every chunk shows which samples
// it took, in which order, and where silence fills in.
TEST_P(PairingTest, ChunksFollowTheTable) {
    const PairCase& c = GetParam();
    recorder->setIsSoftInMute(c.inMute);
    recorder->setIsSoftOutMute(c.outMute);
    start(c.deviceOn, c.virtualOn);
    const Init init = lastInit();
    EXPECT_TRUE(init.ok);
    EXPECT_EQ(init.device, 0);
    EXPECT_EQ(init.virt, 0);
    EXPECT_EQ(recorder->recorderState(), SpecDeviceRecorder::STATE_RUNNING);

    std::map<RecorderSide, int> fed{{D, 0}, {V, 0}};
    for (const Feed& f : c.feeds) {
        std::vector<float> samples(f.frames);
        const float sign = f.side == D ? 1.0f : -1.0f;
        for (auto& s : samples) s = sign * static_cast<float>(++fed[f.side]) / 32768.0f;
        hosts[f.side]->feed(samples);
    }
    recorder->stopRecorder();

    const auto got = takeChunks();
    ASSERT_EQ(got.size(), c.chunks.size());
    int nextDevice = 1, nextVirtual = -1;
    for (std::size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        ASSERT_EQ(got[k].size(), 6400u);
        const auto ch0 = channel(got[k], 0), ch1 = channel(got[k], 1);
        std::vector<std::int16_t> want0(1600, 0), want1(1600, 0);
        for (std::size_t j = 0; j < c.chunks[k].device; ++j, ++nextDevice)
            if (!c.inMute) want0[j] = static_cast<std::int16_t>(nextDevice);
        for (std::size_t j = 0; j < c.chunks[k].virt; ++j, --nextVirtual)
            if (!c.outMute) want1[j] = static_cast<std::int16_t>(nextVirtual);
        EXPECT_EQ(ch0, want0);
        EXPECT_EQ(ch1, want1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PairingTest, testing::ValuesIn(kPairCases),
                         [](const testing::TestParamInfo<PairCase>& i) { return std::string(i.param.name); });

// ---- Starting: retries and sides that fail ---------------------------------------------------

struct StartCase {
    const char* name;
    std::vector<int> deviceCreates, virtualCreates;
    int virtualStart;
    Init expect;
    std::size_t sleeps;
    bool deviceRecords, virtualRecords;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

const StartCase kStartCases[] = {
    {"DeviceNeverOpens", {-10851, -10851, -10851, -10851, -10851}, {}, 0, {false, -10851, 0}, 5, false, true},
    {"DeviceOpensOnThirdTry", {-1, -1}, {}, 0, {true, 0, 0}, 2, true, true},
    {"VirtualNeverOpens", {}, {-1, -1, -1, -1, -2}, 0, {false, 0, -2}, 5, true, false},
    {"NeitherOpens", {-1, -1, -1, -1, -1}, {-3, -3, -3, -3, -3}, 0, {false, -1, -3}, 10, false, false},
    {"VirtualDoesNotStart", {}, {}, -50, {false, 0, -50}, 0, true, false},
};

class StartTest : public RecorderTest, public testing::WithParamInterface<StartCase> {};

// A side that fails is reported to the caller and the other side still records; with both failed
// the recorder stays idle. The retries wait a second each (here on a fake clock).
TEST_P(StartTest, FailingSideIsReportedAndTheOtherRecords) {
    const StartCase& c = GetParam();
    device().scriptCreate(c.deviceCreates);
    virt().scriptCreate(c.virtualCreates);
    virt().scriptStart(c.virtualStart);
    start();
    const Init init = lastInit();
    EXPECT_EQ(init.ok, c.expect.ok);
    EXPECT_EQ(init.device, c.expect.device);
    EXPECT_EQ(init.virt, c.expect.virt);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(sleeps, std::vector<milliseconds>(c.sleeps, milliseconds(1000)));
    }
    EXPECT_EQ(recorder->recorderState(), c.deviceRecords || c.virtualRecords ? SpecDeviceRecorder::STATE_RUNNING
                                                                             : SpecDeviceRecorder::STATE_IDLE);
    if (!c.expect.ok) {
        EXPECT_TRUE(logged("Spec Device Recorder init Failed! (" + std::to_string(c.expect.device) + ", " +
                           std::to_string(c.expect.virt) + ")"));
    }

    device().feed(std::vector<float>(3201, 0.25f));
    virt().feed(std::vector<float>(3201, -0.25f));
    recorder->stopRecorder();
    bool deviceHeard = false, virtualHeard = false;
    for (const Bytes& chunk : takeChunks()) {
        for (auto s : channel(chunk, 0)) deviceHeard |= s != 0;
        for (auto s : channel(chunk, 1)) virtualHeard |= s != 0;
    }
    EXPECT_EQ(deviceHeard, c.deviceRecords);
    EXPECT_EQ(virtualHeard, c.virtualRecords);
}

INSTANTIATE_TEST_SUITE_P(Table, StartTest, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST_F(RecorderTest, FailedSideIsTriedAgainAtTheNextStart) {
    device().scriptCreate({-1, -1, -1, -1, -1});
    start();
    EXPECT_FALSE(lastInit().ok);
    EXPECT_TRUE(logged("create audio recorder with: 7, FAILED!!! Code = -1"));
    EXPECT_TRUE(logged("create device audio recorder : FAILED!!! Code = -1"));
    recorder->stopRecorder();
    start();
    EXPECT_TRUE(lastInit().ok);
    EXPECT_TRUE(logged("create device audio recorder : SUCCESS"));
}

TEST_F(RecorderTest, StartWhileRunningIsIgnored) {
    start();
    recorder->startRecorderWithDevice(AudioDeviceInfo(MIC, "Mic"), AudioDeviceInfo(VIRTUAL, "Virtual Audio"),
                                      [this](bool, int, int) {
                                          std::lock_guard lk(mu);
                                          inits.push_back({true, 0, 0});
                                      },
                                      nullptr, nullptr);
    recorder->stopRecorder();  // runs after the second start
    EXPECT_EQ(initCount(), 1u);
    EXPECT_TRUE(logged("ignore startRecorder, already Running!!!"));
}

// ---- Runs ------------------------------------------------------------------------------------

// What a run leaves in the lists is gone at the next, whose input recorders are made afresh.
TEST_F(RecorderTest, NextRunStartsCleanWithFreshRecorders) {
    device().setNextValue(0.25f);
    start();
    device().feed(std::vector<float>(1000, 0.25f));
    recorder->stopRecorder();
    EXPECT_TRUE(takeChunks().empty());

    device().setNextValue(0.5f);
    virt().setNextValue(-0.5f);
    start();
    device().feedConstant(1600);
    virt().feedConstant(1600);
    recorder->stopRecorder();
    const auto got = takeChunks();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(channel(got[0], 0), std::vector<std::int16_t>(1600, 16384));
    EXPECT_EQ(channel(got[0], 1), std::vector<std::int16_t>(1600, -16384));
    EXPECT_EQ(device().calls(), (std::vector<std::string>{"Create 7", "Start", "Stop", "Create 7", "Start", "Stop"}));
}

TEST_F(RecorderTest, OtherDeviceReplacesTheSidesRecorder) {
    start();
    recorder->stopRecorder();
    start(true, true, 12);
    EXPECT_TRUE(logged("Delete DeviceInput Audio"));
    EXPECT_FALSE(logged("Delete VirtualInput Audio"));
    EXPECT_EQ(device().calls(), (std::vector<std::string>{"Create 7", "Start", "Stop", "Destroy", "Create 12", "Start"}));
}

// Audio threads keep feeding while runs start and stop, every other run without the virtual side.
// Audio a side handed over just before a stop must neither come out after the stop nor mix into
// the next run, and a side that is not recorded must not keep any.
TEST_F(RecorderTest, AudioOfAStoppedRunNeverComesOut) {
    std::atomic<int> run{0};
    std::atomic<bool> stopped{true};
    std::atomic<int> late{0}, foreign{0}, chunksThisRun{0};
    onChunk = [&](const Bytes& chunk) {
        if (stopped) ++late;
        const int value = (run + 1) * 100;
        for (auto s : channel(chunk, 0)) foreign += s != 0 && s != value;
        for (auto s : channel(chunk, 1)) foreign += s != 0 && s != -value;
        ++chunksThisRun;
    };
    std::atomic<bool> quit{false};
    auto feeder = [&](ScriptedHost& host) {
        while (!quit) {
            host.feedConstant(4000);
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing, as a sound card would
        }
    };
    std::thread deviceThread(feeder, std::ref(device()));
    std::thread virtualThread(feeder, std::ref(virt()));

    for (int r = 0; r < 20 && !HasFatalFailure(); ++r) {
        const float value = static_cast<float>((r + 1) * 100) / 32768.0f;
        device().setNextValue(value);
        virt().setNextValue(-value);
        run = r;
        chunksThisRun = 0;
        stopped = false;
        start(true, r % 2 == 0);
        EXPECT_TRUE(nvtest::runUntil([&] { return chunksThisRun >= 3; })) << "run " << r;
        recorder->stopRecorder();
        stopped = true;
    }
    quit = true;
    deviceThread.join();
    virtualThread.join();
    recorder->stopRecorder();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(foreign, 0);
}

// The two sides at different device rates: 60 s of the same 1 kHz tone come out as full chunks
// whose two channels carry the tone in step with each other all along.
TEST_F(RecorderTest, SidesAtDifferentRatesStayAligned) {
    useRates(48000, 44100);
    start();
    const auto mic = tone(48000, 60, 1000, 0.5f);
    const auto sys = tone(44100, 60, 1000, 0.5f);
    const std::size_t sizes[] = {480, 1024, 7, 333, 4096, 960, 1};
    std::size_t atMic = 0, atSys = 0;
    for (std::size_t k = 0; atMic < mic.size(); ++k) {
        const std::size_t n = std::min(sizes[k % std::size(sizes)], mic.size() - atMic);
        device().feed(mic.data() + atMic, n);
        atMic += n;
        const auto until = std::min(sys.size(), static_cast<std::size_t>(static_cast<double>(atMic) * 44100 / 48000));
        if (until > atSys) virt().feed(sys.data() + atSys, until - atSys);
        atSys = std::max(atSys, until);
    }
    recorder->stopRecorder();

    Bytes all;
    for (const Bytes& chunk : takeChunks()) {
        ASSERT_EQ(chunk.size(), 6400u);
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    const auto ch0 = channel(all, 0), ch1 = channel(all, 1);
    // The stop lets out what the filters still held: the last chunk is whole too.
    EXPECT_EQ(ch0.size(), 600u * 1600);
    EXPECT_EQ(peakFrequency(ch0, 16000, 16000, 16000), 1000.0);
    EXPECT_EQ(peakFrequency(ch1, 16000, 16000, 16000), 1000.0);
    double worst = 0;
    for (std::size_t w = 1; (w + 1) * 1600 <= ch0.size(); ++w) {
        const Fit a = fitSine(ch0, w * 1600, 1600, 16000, 1000);
        const Fit b = fitSine(ch1, w * 1600, 1600, 16000, 1000);
        worst = std::max(worst, angleDegrees(a.phase, b.phase));
    }
    EXPECT_LT(worst, 1.0);
}

// Every sample a side delivers while recording comes out, in whole chunks: what a side hands over
// while it is being paused or stopped, and what its converter still holds when its capture starts
// again within a run (at another rate or the same). Each side's run below carries exactly four
// chunks of audio (a step: frames at a rate, or a restart at a new rate); a side's channel is the
// constant of its run except where a converter starts or ends.
TEST_F(RecorderTest, NoSampleIsLostAcrossPauseResumeStopAndRestart) {
    struct Step {
        std::size_t frames;
        double restartAt;
    };
    using Steps = std::vector<Step>;
    // Per run: the device's steps, the virtual side's steps; each run ends with 4,800 frames at
    // 48 kHz that the side hands over while it is being stopped.
    const std::pair<Steps, Steps> runs[] = {
        {{{9600, 0}, {0, 44100}, {4410, 0}, {0, 48000}}, {{9600, 0}, {0, 48000}, {4800, 0}}},
        {{{4800, 0}, {0, 16000}, {1600, 0}, {0, 48000}, {4800, 0}}, {{4800, 0}, {0, 44100}, {4410, 0}, {0, 48000}, {4800, 0}}},
    };
    useRates(48000, 48000);
    device().setNextValue(0.25f);
    virt().setNextValue(-0.25f);
    device().deliverOnStop(4800);
    virt().deliverOnStop(4800);
    // Both sides in step, 10 ms at a time, as two devices deliver.
    auto play = [&](const Steps& deviceSteps, const Steps& virtualSteps) {
        struct Action {
            double at;  // ms of audio before it
            ScriptedHost* host;
            std::size_t frames;
            double restartAt;
        };
        std::vector<Action> actions;
        for (auto [host, steps] : {std::pair{&device(), &deviceSteps}, std::pair{&virt(), &virtualSteps}}) {
            double at = 0, rate = 48000;
            for (const Step& step : *steps) {
                if (step.restartAt > 0) {
                    actions.push_back({at, host, 0, step.restartAt});
                    rate = step.restartAt;
                }
                const auto slice = static_cast<std::size_t>(rate / 100);
                for (std::size_t done = 0; done < step.frames; done += slice) {
                    actions.push_back({at, host, std::min(slice, step.frames - done), 0});
                    at += 10.0 * static_cast<double>(actions.back().frames) / static_cast<double>(slice);
                }
            }
        }
        std::stable_sort(actions.begin(), actions.end(), [](const Action& a, const Action& b) { return a.at < b.at; });
        for (const Action& a : actions) {
            if (a.restartAt > 0) a.host->restartAt(a.restartAt);
            if (a.frames > 0) a.host->feedConstant(a.frames);
        }
    };

    start();
    std::vector<Bytes> all;
    for (std::size_t r = 0; r < std::size(runs); ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        if (r > 0) recorder->resumeRecorder();
        play(runs[r].first, runs[r].second);
        if (r + 1 < std::size(runs)) {
            recorder->pauseRecorder();
        } else {
            recorder->stopRecorder();
        }
        const auto got = takeChunks();
        EXPECT_EQ(got.size(), 4u);
        all.insert(all.end(), got.begin(), got.end());
    }
    std::size_t off0 = 0, off1 = 0;
    for (const Bytes& chunk : all) {
        for (auto s : channel(chunk, 0)) off0 += std::abs(s - 8192) > 400;
        for (auto s : channel(chunk, 1)) off1 += std::abs(s + 8192) > 400;
    }
    EXPECT_LT(off0, 300u);
    EXPECT_LT(off1, 300u);
}

// Audio that fills whole chunks comes out whole when the recorder stops: the converters' look-ahead
// (about 1 ms per side) is let out at the stop instead of being dropped with the unfinished lists.
struct StopCase {
    double deviceRate, virtualRate;
    std::size_t chunks;  // 100 ms of audio each side
    std::size_t bufferFrames;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.deviceRate << "/" << c.virtualRate << " x" << c.chunks; }

class StopFlushTest : public RecorderTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopFlushTest, LastChunkIsNotLost) {
    const StopCase& c = GetParam();
    useRates(c.deviceRate, c.virtualRate);
    start();
    const auto mic = tone(c.deviceRate, 0.1 * static_cast<double>(c.chunks), 1000, 0.5f);
    const auto sys = tone(c.virtualRate, 0.1 * static_cast<double>(c.chunks), 500, 0.5f);
    // Both sides in step, as two devices deliver them.
    std::size_t atMic = 0, atSys = 0;
    while (atMic < mic.size() || atSys < sys.size()) {
        const std::size_t n = std::min(c.bufferFrames, mic.size() - atMic);
        device().feed(mic.data() + atMic, n);
        atMic += n;
        const auto until = std::min(sys.size(), static_cast<std::size_t>(std::ceil(
                                                    static_cast<double>(atMic) * c.virtualRate / c.deviceRate)));
        if (until > atSys) virt().feed(sys.data() + atSys, until - atSys);
        atSys = std::max(atSys, until);
    }
    recorder->stopRecorder();

    const auto got = takeChunks();
    ASSERT_EQ(got.size(), c.chunks);
    // The end of the last chunk carries the tone on both sides, not padding.
    const auto ch0 = channel(got.back(), 0), ch1 = channel(got.back(), 1);
    const Fit a = fitSine(ch0, 1600 - 200, 160, 16000, 1000);
    const Fit b = fitSine(ch1, 1600 - 200, 160, 16000, 500);
    EXPECT_NEAR(a.amplitude, 0.5 * 32768, 0.02 * 32768);
    EXPECT_NEAR(b.amplitude, 0.5 * 32768, 0.02 * 32768);
}

INSTANTIATE_TEST_SUITE_P(Rates, StopFlushTest,
                         testing::Values(StopCase{48000, 48000, 1, 480}, StopCase{48000, 44100, 3, 512},
                                         StopCase{44100, 44100, 2, 441}, StopCase{16000, 48000, 2, 160}));

}  // namespace
