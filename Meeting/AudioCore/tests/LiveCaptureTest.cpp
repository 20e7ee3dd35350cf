// The input recorder and the dual-source recorder on a private sound server: a sine source (or a
// microphone fed by the test) as the microphone and null sinks as the speakers and the virtual device.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "AudioCore/CAPlayThrough.h"
#include "AudioCore/SpecDeviceRecorder.h"
#include "AudioTestUtil.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

using nvaudio::AudioSystem;
using nvaudio::Direction;
using nvtest::PulseServer;

namespace {

// Gives each test a sound server and user directories of its own. The directories are declared
// before the server, so they exist when it starts and are removed only after it is gone.
class LiveCaptureTest : public ::testing::Test {
protected:
    explicit LiveCaptureTest(std::vector<std::string> modules = PulseServer::defaultModules()) : server(std::move(modules)) {}
    // The server already starts in the constructor, where a fatal assertion cannot be used.
    // Failing here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.log(); }

    // Gives 0 for an unknown device. Callers have to rule that out before they use the id, because
    // a host created with 0 records the default input instead of failing.
    std::uint32_t idOf(Direction dir, const std::string& uid) {
        auto d = AudioSystem::shared().deviceByUid(dir, uid);
        return d ? d->id : 0;
    }

    nvtest::ScopedUserDirs dirs;
    PulseServer server;
};

// The microphone carries the tone the test plays into its feed, at the server's pace as a
// microphone's audio comes.
class FedMicrophoneCaptureTest : public LiveCaptureTest {
protected:
    // The module list has to go through the base constructor, since the server member is started
    // from it there.
    FedMicrophoneCaptureTest() : LiveCaptureTest(PulseServer::withFedMicrophone(PulseServer::defaultModules())) {}
};

// What a host reports, collected from its callbacks.
struct HostProbe {
    // Guards states and samples. The frame counter is atomic instead, so that a waiting test can
    // poll it without the lock.
    std::mutex lock;
    std::vector<std::pair<bool, double>> states;  // (started, rate)
    std::vector<float> samples;
    std::atomic<std::size_t> frames{0};

    // Has to be called before Start, or the first started report is missed.
    void attach(CAPlayThroughHost& host) {
        host.SetBlocks(
            [this](bool started, const CAStreamBasicDescription& f) {
                std::lock_guard lk(lock);
                states.emplace_back(started, f.mSampleRate);
            },
            [this](const float* s, std::uint32_t n, std::int64_t) {
                std::lock_guard lk(lock);
                // Stops collecting after about four seconds at 48 kHz to bound the memory. The
                // size is tested before a block is added, so the last one may go past the limit.
                // frames goes on counting and stays usable as a sign of progress.
                if (samples.size() < 48000 * 4) samples.insert(samples.end(), s, s + n);
                frames += n;
            });
    }
    std::vector<std::pair<bool, double>> stateList() {
        std::lock_guard lk(lock);
        return states;
    }
};

TEST_F(FedMicrophoneCaptureTest, RecordsMicrophoneAndSystemSoundTogether) {
    const std::uint32_t virtualId = idOf(Direction::Output, PulseServer::kVirtual);
    ASSERT_NE(virtualId, 0u);
    // The number of tones still sounding. Each thread lowers it when its tone has ended, which
    // tells the test whether both sources lasted as long as the recording.
    std::atomic<int> playing{2};
    std::thread player([&] {
        server.playTone(PulseServer::kVirtual, 1000, 6.0);
        --playing;
    });
    std::thread voice([&] {
        server.playTone(PulseServer::kMicrophoneFeed, PulseServer::kMicrophoneHz, 6.0);
        --playing;
    });

    SpecDeviceRecorder recorder(&SoundServerPlayThroughHost::make);
    std::mutex lock;
    std::vector<audiotest::Bytes> chunks;
    std::atomic<bool> inited{false};
    std::atomic<bool> ok{false};
    // Id 0 selects the default input as the microphone, while the virtual device is named by its
    // own id. The outcome of the start comes through the first callback, not as a return value.
    recorder.startRecorderWithDevice(
        AudioDeviceInfo(0, "microphone"), AudioDeviceInfo(virtualId, "Virtual Audio"),
        [&](bool success, int, int) {
            // Stored before inited, so that a test that has seen inited reads the final result.
            ok = success;
            inited = true;
        },
        [&](int type, const SpecDeviceRecorder::Bytes& data) {
            // A failed assertion leaves only this callback, not the test, and the chunk is then
            // not collected.
            ASSERT_EQ(type, SpecDeviceRecorder::BUFFER_TYPE_MERGED);
            std::lock_guard lk(lock);
            chunks.push_back(data);
        },
        {});
    ASSERT_TRUE(nvtest::runUntil([&] { return inited.load(); }));
    ASSERT_TRUE(ok);
    // Three seconds of audio.
    ASSERT_TRUE(nvtest::runUntil([&] {
        // A chunk of 6400 bytes holds 1600 frames of two 16-bit channels, a tenth of a second at
        // 16 kHz, so 30 chunks are three seconds.
        std::lock_guard lk(lock);
        return chunks.size() >= 30;
    }));
    recorder.stopRecorder();
    // Has to be read before the joins, after which the count is 0 in any case.
    const bool stillPlaying = playing == 2;
    player.join();
    voice.join();
    ASSERT_TRUE(stillPlaying) << "the tone ended before three seconds were recorded";

    std::lock_guard lk(lock);
    EXPECT_LE(chunks.size(), 40u);  // a few more may come before the stop takes effect
    audiotest::Bytes middle;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].size(), 6400u) << "chunk " << i;
        // Chunks 10 to 29 are two seconds from the middle. The first second is left out because
        // the two sources may still be starting up.
        if (i >= 10 && i < 30) middle.insert(middle.end(), chunks[i].begin(), chunks[i].end());
    }
    // Scales to the range from -1 to just below 1: -32768 becomes -1 and 16384 becomes 0.5.
    auto asFloat = [](const std::vector<std::int16_t>& s) {
        std::vector<float> f(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) f[i] = static_cast<float>(s[i]) / 32768.0f;
        return f;
    };
    // In a merged buffer channel 0 is the microphone and channel 1 the system sound, so each is
    // held to the tone played into its own source.
    const auto mic = asFloat(audiotest::channel(middle, 0));
    const auto system = asFloat(audiotest::channel(middle, 1));
    EXPECT_NEAR(nvtest::toneFrequency(mic, 16000), PulseServer::kMicrophoneHz, 10);
    EXPECT_NEAR(nvtest::toneFrequency(system, 16000), 1000, 15);
    EXPECT_GT(nvtest::rms(system), 0.02) << "the system channel is silent";
}

TEST_F(LiveCaptureTest, HostRecordsTheDefaultInputAsMonoFloatAtTheDeviceRate) {
    // The probe outlives the host: the host's last stop still reports to it.
    HostProbe probe;
    SoundServerPlayThroughHost host;
    // Id 0 stands for the default input; the recorder then reports the real device id, as checked
    // below.
    ASSERT_EQ(host.Create(0), 0);
    const auto mic = AudioSystem::shared().defaultInput();
    ASSERT_TRUE(mic);
    EXPECT_EQ(host.recorder()->GetDeviceId(), mic->id);
    const CAStreamBasicDescription f = host.recorder()->clientFormat();
    EXPECT_EQ(f.mSampleRate, 48000);
    EXPECT_EQ(f.mChannelsPerFrame, 1u);
    EXPECT_TRUE(f.IsFloat());

    probe.attach(host);
    EXPECT_EQ(host.Start(), 0);
    EXPECT_EQ(host.Start(), 0);  // already running: no second report
    ASSERT_TRUE(nvtest::runUntil([&] { return probe.frames > 48000; }));
    EXPECT_TRUE(host.IsRunning());
    EXPECT_EQ(host.Stop(), 0);
    // A repeated stop succeeds as well but reports nothing: the list below has one start and one
    // stop for two calls of each.
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_EQ(probe.stateList(), (std::vector<std::pair<bool, double>>{{true, 48000}, {false, 48000}}));
    {
        // The inner scope releases the lock before the next Create. A block called while this
        // thread still held it could wait forever.
        std::lock_guard lk(probe.lock);
        EXPECT_NEAR(nvtest::estimateFrequency(probe.samples, 48000), PulseServer::kMicrophoneHz, 10);
    }
    // Taken after the stop, so an equal count further down shows that no late block came in while
    // the recorder was replaced.
    const std::size_t after = probe.frames;
    // A new recorder replaces the old one, which records no more.
    ASSERT_EQ(host.Create(mic->id), 0);
    // Create only prepares the new recorder; it does not carry on the running state of the old
    // one.
    EXPECT_FALSE(host.IsRunning());
    EXPECT_EQ(probe.frames, after);
}

TEST_F(LiveCaptureTest, HostOnAnUnknownDeviceFailsAndDoesNothing) {
    SoundServerPlayThroughHost host;
    // A failed Create still leaves a recorder in place, but an uninitialized one.
    EXPECT_NE(host.Create(987654), 0);
    EXPECT_TRUE(host.HasRecorder());
    EXPECT_FALSE(host.IsInitialized());
    // Start returns 0 here although nothing runs, so its result alone does not prove that audio is
    // being captured; IsRunning does.
    EXPECT_EQ(host.Start(), 0);
    EXPECT_FALSE(host.IsRunning());
}

// Ways a device's format can change under a running capture; each server has its own.
struct FormatChange {
    const char* name;
    bool onPipeWire;  // the way exists on PipeWire (else on PulseAudio)
    // Returns false when the server refused the change, which ends the test before it waits for a
    // restart that cannot come.
    std::function<bool(const PulseServer&)> change;
    double rate;  // the device's rate afterwards; 0: unchanged
};

void PrintTo(const FormatChange& c, std::ostream* os) { *os << c.name; }

class FormatChangeTest : public LiveCaptureTest, public ::testing::WithParamInterface<FormatChange> {};

// The recorder starts again at the device's current rate, and the owner hears of it.
TEST_P(FormatChangeTest, DeviceIsRecordedAgainFromItsCurrentFormat) {
    const FormatChange& c = GetParam();
    // Leaves the test at once and marks it as skipped, so each server runs only the ways that it
    // has.
    if (c.onPipeWire != PulseServer::usesPipeWire()) GTEST_SKIP() << "not a way of this sound server";
    const std::uint32_t virtualId = idOf(Direction::Output, PulseServer::kVirtual);
    ASSERT_NE(virtualId, 0u);
    const double rate = AudioSystem::shared().deviceById(virtualId)->sampleRate;
    const double after = c.rate ? c.rate : rate;
    HostProbe probe;
    SoundServerPlayThroughHost host;
    ASSERT_EQ(host.Create(virtualId), 0);
    probe.attach(host);
    ASSERT_EQ(host.Start(), 0);
    // Audio has to flow before the change is made, or the change could come before there is a
    // running stream to disturb. 4800 frames are a tenth of a second at 48 kHz.
    ASSERT_TRUE(nvtest::runUntil([&] { return probe.frames > 4800; }));

    ASSERT_TRUE(c.change(server));
    ASSERT_TRUE(nvtest::runUntil([&] { return host.recorder()->restartCount() == 1; }));
    // The owner hears of the new stream (the report follows the restart), and audio flows again.
    ASSERT_TRUE(nvtest::runUntil([&] { return probe.stateList().size() >= 3; }));
    // The stop still carries the old rate and only the new start carries the current one. A device
    // going from 48000 to 44100 gives started 48000, stopped 48000, started 44100.
    EXPECT_EQ(probe.stateList(), (std::vector<std::pair<bool, double>>{{true, rate}, {false, rate}, {true, after}}));
    EXPECT_EQ(host.recorder()->clientFormat().mSampleRate, after);
    const std::size_t before = probe.frames;
    EXPECT_TRUE(nvtest::runUntil([&] { return probe.frames > before + 4800; }));
    EXPECT_TRUE(host.IsRunning());
    // Still 1 after more audio has arrived: one change leads to one restart, and the restart does
    // not set off another.
    EXPECT_EQ(host.recorder()->restartCount(), 1u);
    EXPECT_EQ(host.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FormatChangeTest,
    ::testing::Values(FormatChange{"SuspendedAndResumed", false,
                                   [](const PulseServer& s) {
                                       // The resume is tried only when the suspend worked, and a
                                       // failure of either makes the whole change fail.
                                       return s.pactl({"suspend-sink", PulseServer::kVirtual, "1"}) &&
                                              s.pactl({"suspend-sink", PulseServer::kVirtual, "0"});
                                   },
                                   0},
                      FormatChange{"GraphRateChanged", true,
                                   [](const PulseServer& s) { return s.forceGraphRate(44100); }, 44100}),
    [](const auto& info) { return std::string(info.param.name); });

// A capture stream that ends without a stop: started again while its device is there, else
// reported lost to the owner.
struct StreamEnd {
    const char* name;
    Direction direction;
    const char* uid;
    bool removeDevice;  // the device goes away (else only the stream is ended by the server)
};

void PrintTo(const StreamEnd& c, std::ostream* os) { *os << c.name; }

class StreamEndTest : public LiveCaptureTest, public ::testing::WithParamInterface<StreamEnd> {};

TEST_P(StreamEndTest, FailedStreamIsStartedAgainOrReportedLost) {
    const StreamEnd& c = GetParam();
    const auto device = AudioSystem::shared().deviceByUid(c.direction, c.uid);
    ASSERT_TRUE(device);
    // The rate is kept from a lookup made while the device exists, because some cases remove it
    // before the reports are compared.
    const double rate = device->sampleRate;
    HostProbe probe;
    // Both are declared before the host so that they outlive it, and are atomic so that the wait
    // can read them whichever thread reports.
    std::atomic<int> lostStatus{0};
    std::atomic<int> lostReports{0};
    SoundServerPlayThroughHost host;
    host.SetLostBlock([&](int status) {
        // Stored before the counter goes up, so the status is complete once a report has been
        // counted.
        lostStatus = status;
        ++lostReports;
    });
    ASSERT_EQ(host.Create(device->id), 0);
    probe.attach(host);
    ASSERT_EQ(host.Start(), 0);
    ASSERT_TRUE(nvtest::runUntil([&] { return probe.frames > 4800; }));

    if (c.removeDevice) {
        // Unloading the module that owns the device takes the device away, and its stream with it.
        ASSERT_TRUE(server.unloadModule(device->ownerModule));
    } else {
        // Exactly one stream is ended, since this host's capture is the only one on the private
        // server.
        ASSERT_EQ(server.killRecordStreams(), 1);
    }
    // The count goes up in both cases: with the device gone the recorder still makes one attempt,
    // and only its failure leads to the lost report.
    ASSERT_TRUE(nvtest::runUntil([&] { return host.recorder()->restartCount() == 1; }));
    if (c.removeDevice) {
        ASSERT_TRUE(nvtest::runUntil([&] { return lostReports.load() == 1; }));
        EXPECT_LT(lostStatus.load(), 0);
        EXPECT_FALSE(host.IsRunning());
        // The owner sees an ordinary stop here, with no third entry; the lost block is what tells
        // it that the device has failed.
        EXPECT_EQ(probe.stateList(), (std::vector<std::pair<bool, double>>{{true, rate}, {false, rate}}));
        EXPECT_EQ(host.Stop(), 0);  // nothing left to stop: no further report
        EXPECT_EQ(probe.stateList().size(), 2u);
    } else {
        ASSERT_TRUE(nvtest::runUntil([&] { return probe.stateList().size() >= 3; }));
        EXPECT_EQ(probe.stateList(), (std::vector<std::pair<bool, double>>{{true, rate}, {false, rate}, {true, rate}}));
        // Counted from after the second start, so the frames waited for come from the new stream.
        const std::size_t before = probe.frames;
        EXPECT_TRUE(nvtest::runUntil([&] { return probe.frames > before + 4800; }));
        EXPECT_TRUE(host.IsRunning());
        EXPECT_EQ(lostReports.load(), 0);
        EXPECT_EQ(host.Stop(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, StreamEndTest,
                         ::testing::Values(StreamEnd{"MicrophoneStreamKilled", Direction::Input,
                                                     PulseServer::kMicrophone, false},
                                           StreamEnd{"VirtualStreamKilled", Direction::Output, PulseServer::kVirtual,
                                                     false},
                                           StreamEnd{"MicrophoneRemoved", Direction::Input, PulseServer::kMicrophone,
                                                     true},
                                           StreamEnd{"VirtualDeviceRemoved", Direction::Output,
                                                     PulseServer::kVirtual, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveCaptureTest, DeviceRecordReadsTheRecordedSide) {
    const auto mic = AudioSystem::shared().defaultInput();
    ASSERT_TRUE(mic);
    PlayThroughDevice record;
    // A marker value: as long as it is still there after init, the buffer size was not read from a
    // device.
    record.bufferSizeFrames = 77;
    record.init(0, true);  // id 0 changes only the two stored fields
    EXPECT_EQ(record.bufferSizeFrames, 77u);
    record.init(mic->id, false);  // an input has no output side
    EXPECT_EQ(record.bufferSizeFrames, 77u);
    // A side that the device does not have counts as zero channels, not as an error.
    EXPECT_EQ(record.channelCount(), 0u);

    record.init(mic->id, true);
    EXPECT_EQ(record.deviceId, mic->id);
    EXPECT_EQ(record.streamFormat.mSampleRate, mic->sampleRate);
    EXPECT_EQ(record.streamFormat.mChannelsPerFrame, mic->channels);
    EXPECT_EQ(record.channelCount(), mic->channels);
    char name[8];
    // The 8-byte buffer holds seven characters and the terminating null, so a longer name is cut:
    // "Microphone" would come out as "Microph".
    EXPECT_EQ(std::string(record.name(name, sizeof name)), mic->name.substr(0, 7));
}

TEST(StreamFormat, ChangeNumberChannels) {
    CAStreamBasicDescription f = CAStreamBasicDescription::floatMono(48000);  // 4-byte words, not interleaved
    // Interleaved, a frame holds a word for each channel: 2 channels of 4 bytes make 8.
    f.ChangeNumberChannels(2, true);
    EXPECT_EQ(f.mBytesPerFrame, 8u);
    EXPECT_TRUE(f.IsInterleaved());
    // Not interleaved, each channel has its own buffer, so a frame is a single 4-byte word.
    f.ChangeNumberChannels(1, false);
    EXPECT_EQ(f.mBytesPerFrame, 4u);
    EXPECT_EQ(f.mBytesPerPacket, 4u);
    EXPECT_FALSE(f.IsInterleaved());
    CAStreamBasicDescription empty;  // no frame size: the word comes from the bits
    empty.mBitsPerChannel = 16;
    // 16 bits give a 2-byte word, and three interleaved channels make a frame of 6 bytes.
    empty.ChangeNumberChannels(3, true);
    EXPECT_EQ(empty.mBytesPerFrame, 6u);
    EXPECT_EQ(empty.mFramesPerPacket, 1u);
}

}  // namespace
