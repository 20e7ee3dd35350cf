// The virtual device across launches of the application on one sound server, as on a desktop whose
// sound server runs for days: every launch records the microphone and the computer's sound, and no
// launch reports the device missing because an earlier one hid it.
#include "EngineTestSupport.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../AudioCore/tests/AudioTestUtil.h"
#include "NvMeetingKit/AudioEnv.h"
#include "nvtest/ChildProcess.h"

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kResultEnv = "NV_TEST_LAUNCH_RESULT";
constexpr const char* kDropInFolderEnv = "NV_TEST_DROP_IN_FOLDER";
constexpr double kSystemHz = 1000;
constexpr int kMeetingChunks = 80;  // 8 s

// Whole seconds of the 2-channel 16 kHz stream whose channel carries the tone.
int secondsWithTone(const MeetingKitPort::Bytes& stream, int ch, double hz) {
    constexpr std::size_t kSecond = 64000;
    int seconds = 0;
    for (std::size_t at = 0; at + kSecond <= stream.size(); at += kSecond) {
        const audiotest::Bytes part(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                    stream.begin() + static_cast<std::ptrdiff_t>(at + kSecond));
        const auto samples = audiotest::channel(part, ch);
        std::vector<float> f(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) f[i] = static_cast<float>(samples[i]) / 32768.0f;
        seconds += std::abs(nvtest::estimateFrequency(f, 16000) - hz) < 15;
    }
    return seconds;
}

class VirtualNotices final : public DeviceDelegate {
public:
    void DeviceChange(bool) override {}
    void onVirtualAudioDetect(bool, bool) override {}
    void VirtualAudioChange(bool isExist) override {
        if (!isExist) ++missing;
    }
    std::atomic<int> missing{0};
};

SupDeviceModelRef record(const std::string& usbName) {
    auto r = std::make_shared<SupDeviceModel>();
    r->usbName = usbName;
    r->deviceModel = "desk";
    return r;
}

// One launch of the application: the engine is made and set up with the maker's device attached
// (microphone and headphones), runs a meeting in which the microphone speaks and the computer's sound
// plays into the virtual device, stops and is torn down. It writes "<mic seconds> <system seconds> <missing
// notices> <failures>" to the result file. Run in a process of its own by the test below.
TEST(VirtualDeviceLaunch, OneLaunch) {
    const char* resultPath = std::getenv(kResultEnv);
    const char* dropIns = std::getenv(kDropInFolderEnv);
    if (!resultPath || !dropIns) GTEST_SKIP() << "a launch of VirtualDeviceAcrossLaunches";
    AudioEnv::getInstance().setPlace(AudioEnvPlace{std::string(dropIns) + "/", "pulseaudio", ".pa", "true"});

    Journal journal;
    auto kit = std::make_shared<RecordingKit>(journal);
    kit->keepStream = true;
    auto upload = std::make_shared<HeldUpload>(journal);
    upload->autoComplete = true;
    auto notices = std::make_shared<VirtualNotices>();
    NvMeetingManager::Collaborators c;
    c.kit = kit;
    c.upload = upload;
    auto engine = EngineLifetime::make(c);
    engine->setDeviceDelegate(notices);
    engine->updateSupportDeviceList(SupportDeviceList{record("Microphone"), record("Headphones")});
    engine->create();

    [&] {
        ASSERT_TRUE(engine->start("wss://speech", "", "tok", "user", "dev", "rec", "obj", 0, "cn", ""));
        std::atomic<int> played{0};
        std::thread system([&] {
            played += PulseServer::playToneAt("", PulseServer::kVirtual, kSystemHz, 10.0);
        });
        std::thread voice([&] {
            played += PulseServer::playToneAt("", PulseServer::kMicrophoneFeed, PulseServer::kMicrophoneHz, 10.0);
        });
        EXPECT_TRUE(nvtest::runUntil([&] { return kit->chunks >= kMeetingChunks; }, 60s)) << kit->chunks;
        EXPECT_TRUE(engine->stop());
        system.join();
        voice.join();
        EXPECT_EQ(played, 2);
        EXPECT_TRUE(engine->waitUntilStopped(10s));
    }();
    engine->destroy();
    engine->performSync([] {});

    const auto stream = kit->stream();
    std::ostringstream line;
    line << secondsWithTone(stream, 0, PulseServer::kMicrophoneHz) << ' ' << secondsWithTone(stream, 1, kSystemHz)
         << ' ' << notices->missing << ' ' << (::testing::Test::HasFailure() ? 1 : 0) << '\n';
    const std::string partial = std::string(resultPath) + ".part";
    std::ofstream(partial) << line.str();
    std::filesystem::rename(partial, resultPath);
}

class VirtualDeviceAcrossLaunches : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.log();
        ASSERT_TRUE(outputByUid(PulseServer::kHeadphones)->setAsDefaultOutputDevice());
        ASSERT_TRUE(inputByUid(PulseServer::kMicrophone)->setAsDefaultInputDevice());
        AudioEnv::getInstance().setPlace(AudioEnvPlace{dropIns.path() + "/", "pulseaudio", ".pa", "true"});
    }
    void TearDown() override { AudioEnv::getInstance().setPlace(std::nullopt); }

    // Two launches of the application, one after the other, on the sound server: each records both
    // sides and reports no missing virtual device.
    void launchTwice() {
        char self[PATH_MAX] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        for (int launch = 1; launch <= 2; ++launch) {
            SCOPED_TRACE("launch " + std::to_string(launch));
            const std::string result = results.file("launch" + std::to_string(launch));
            auto env = nvtest::ChildProcess::environmentWithout({"GTEST_", kResultEnv, kDropInFolderEnv});
            env.push_back(std::string(kResultEnv) + "=" + result);
            env.push_back(std::string(kDropInFolderEnv) + "=" + dropIns.path());
            nvtest::ChildProcess child;
            ASSERT_TRUE(child.start({self, "--gtest_filter=VirtualDeviceLaunch.OneLaunch"}, env, results.path()));
            ASSERT_TRUE(nvtest::runUntil([&] { return std::filesystem::exists(result); }, 120s)) << "the launch gave no result";
            child.stop();
            int micSeconds = 0, systemSeconds = 0, missing = 0, failures = 0;
            std::ifstream(result) >> micSeconds >> systemSeconds >> missing >> failures;
            EXPECT_EQ(failures, 0);
            // Seconds of the eight that carry each tone (a second that a loaded machine's player starved may be off).
            EXPECT_GE(micSeconds, 4) << "default input: " << server.pactl({"get-default-source"}).value_or("?");
            EXPECT_GE(systemSeconds, 4) << "the computer's sound was not recorded";
            EXPECT_EQ(missing, 0) << "the virtual device was reported missing";
            // The sound server outlives every launch.
            ASSERT_TRUE(server.pactl({"info"})) << server.log().substr(server.log().size() > 4000 ? server.log().size() - 4000 : 0);
        }
        // Outside a meeting the device is hidden, and the next launch can show it again.
        EXPECT_FALSE(outputByUid(PulseServer::kVirtual));
        EXPECT_FALSE(aggregateOutput());
    }

    nvtest::ScopedUserDirs dirs;
    PulseServer server{fedMicrophoneModules()};
    nvtest::TempDir dropIns;
    nvtest::TempDir results;
};

TEST_F(VirtualDeviceAcrossLaunches, EachLaunchRecordsBothSides) {
    // The drop-in the application ships, installed for the sound server.
    std::filesystem::copy_file(NV_SHIPPED_DROP_IN, dropIns.file("NuvoroAudioDevice.driver.pa"));
    launchTwice();
}

// No drop-in: the user loaded the sink (with a property of their own) by pactl. Each launch records
// both sides, and after the second the sink is as the user had it: the next launch, which has never
// seen it, loads it with the user's arguments.
TEST_F(VirtualDeviceAcrossLaunches, TheUsersOwnSinkWithoutADropIn) {
    auto& audio = nvaudio::AudioSystem::shared();
    const auto theirs = [&] { return audio.deviceByUid(nvaudio::Direction::Output, PulseServer::kVirtual); };
    ASSERT_TRUE(server.unloadModule(theirs()->ownerModule));
    const std::vector<std::string> users = {std::string("sink_name=") + PulseServer::kVirtual,
                                            "sink_properties=\"device.description='Virtual", "Audio'",
                                            "device.icon_name=audio-card\""};
    std::vector<std::string> load = {"load-module", "module-null-sink"};
    load.insert(load.end(), users.begin(), users.end());
    ASSERT_TRUE(server.pactl(load));
    ASSERT_TRUE(nvtest::runUntil([&] { return theirs().has_value(); }));
    const auto usersSink = Driver::sinkArgumentsOf(audio.moduleOf(theirs()->id)->argument);
    ASSERT_TRUE(usersSink) << audio.moduleOf(theirs()->id)->argument;
    ASSERT_FALSE(Driver::isInstalled());

    launchTwice();

    Driver::setShown(true);
    ASSERT_TRUE(theirs()) << "the sink the user loaded cannot be shown again";
    EXPECT_EQ(theirs()->name, "Virtual Audio");
    EXPECT_EQ(Driver::sinkArgumentsOf(audio.moduleOf(theirs()->id)->argument), usersSink);
}

}  // namespace
