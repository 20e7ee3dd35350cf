// Aggregate outputs and the default devices on a private sound server.
#include <gtest/gtest.h>
#include <pulse/def.h>

#include <cstdlib>

#include "AudioCore/NvAggregateAudioDevice.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

using nvaudio::AudioSystem;
using nvaudio::Direction;
using nvtest::PulseServer;

namespace {

// Fixture for tests that create real aggregate outputs. gtest builds a new object for each test,
// so each one has its own sound server and user directories, while all go through the one
// AudioSystem reference.
class AggregateTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so a server that did not start shows up
    // with its log instead of as a string of device errors.
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.log(); }

    // An unknown UID still gives a reference: ID 0 with the UID kept. Tests use this to name a
    // sink that does not exist.
    CAudioDeviceIDRef ref(const std::string& uid) {
        auto d = audio.deviceByUid(Direction::Output, uid);
        return std::make_shared<CAudioDeviceID>(d ? d->id : 0, uid);
    }
    std::size_t aggregateCount() {
        std::size_t n = 0;
        // The comparison adds 0 or 1 per device, so only aggregates count.
        for (const auto& d : audio.outputDevices()) n += d.transport == nvaudio::Transport::Aggregate;
        return n;
    }

    // Members are built in this order and destroyed in reverse: the directories exist before the
    // server starts and outlast it.
    nvtest::ScopedUserDirs dirs;
    PulseServer server;
    AudioSystem& audio = AudioSystem::shared();
};

TEST_F(AggregateTest, CreateReadBackChangeAndDestroy) {
    const auto made = NvAggregateAudioDevice::aggregateOutputDevice(
        "Cantora转写扬声器", {ref(PulseServer::kVirtual), ref(PulseServer::kSpeaker)}, true);
    ASSERT_TRUE(made);
    // The returned reference carries only the ID, so the UID has to be read through deviceById.
    EXPECT_FALSE(made->deviceUID);
    const auto device = audio.deviceById(made->deviceID);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, "Cantora转写扬声器");
    // rfind with position 0 can match only at the start, so a result of 0 means the UID has this
    // prefix.
    EXPECT_EQ(device->uid.rfind("com.nuvoro.aggregatedevice.", 0), 0u);
    EXPECT_EQ(NvAggregateAudioDevice::subDevices(made),
              (std::vector<std::string>{PulseServer::kVirtual, PulseServer::kSpeaker}));

    // The new list replaces the old one: the speaker goes, the headphones come, and the null entry
    // is skipped without failing the call.
    EXPECT_EQ(NvAggregateAudioDevice::changeAggregateSubList(
                  made, std::vector<CAudioDeviceIDRef>{ref(PulseServer::kVirtual), nullptr, ref(PulseServer::kHeadphones)},
                  true),
              0);
    EXPECT_EQ(NvAggregateAudioDevice::subDevices(made),
              (std::vector<std::string>{PulseServer::kVirtual, PulseServer::kHeadphones}));

    // The default output goes to the aggregate and comes back.
    const auto speaker = audio.deviceByUid(Direction::Output, PulseServer::kSpeaker);
    AudioHardwareUtil::setOutputDeviceByID(made->deviceID);
    EXPECT_EQ(audio.defaultOutput()->id, made->deviceID);
    AudioHardwareUtil::setOutputDeviceByID(speaker->id);
    EXPECT_EQ(audio.defaultOutput()->id, speaker->id);

    // The reference still holds the old ID after this, so the next lines check that a stale ID
    // finds no device and no members.
    EXPECT_EQ(NvAggregateAudioDevice::destoryAggregateDevice(made), 0);
    EXPECT_FALSE(audio.deviceById(made->deviceID));
    EXPECT_TRUE(NvAggregateAudioDevice::subDevices(made).empty());
    EXPECT_EQ(NvAggregateAudioDevice::destoryAggregateDevice(nullptr), -1);
}

TEST_F(AggregateTest, CreationLeavesOutEmptyUidsAndLeavesNothingBehindWhenItFails) {
    // An empty UID and an absent one are both dropped, and the speaker alone is enough to create
    // the device.
    const auto one = NvAggregateAudioDevice::aggregateOutputDevice(
        "one", {std::make_shared<CAudioDeviceID>(0, ""), std::make_shared<CAudioDeviceID>(0), ref(PulseServer::kSpeaker)},
        true);
    ASSERT_TRUE(one);
    EXPECT_EQ(NvAggregateAudioDevice::subDevices(one), (std::vector<std::string>{PulseServer::kSpeaker}));

    // Three ways to fail: no entry left after dropping empty UIDs, a UID without a sink, and an
    // output offered as a member of an input aggregate.
    EXPECT_FALSE(NvAggregateAudioDevice::aggregateOutputDevice("none", {std::make_shared<CAudioDeviceID>(0, "")}, true));
    EXPECT_FALSE(NvAggregateAudioDevice::aggregateOutputDevice("ghost", {ref("no-such-sink")}, false));
    EXPECT_FALSE(NvAggregateAudioDevice::aggregateInputDevice("input", {ref(PulseServer::kSpeaker)}, false));
    // Only "one" remains; a higher count would mean a failed creation left its device on the
    // server.
    EXPECT_EQ(aggregateCount(), 1u);

    // Two aggregates of one run never share a UID.
    const auto two = NvAggregateAudioDevice::aggregateOutputDevice("two", {ref(PulseServer::kSpeaker)}, false);
    ASSERT_TRUE(two);
    EXPECT_NE(audio.deviceById(one->deviceID)->uid, audio.deviceById(two->deviceID)->uid);
}

// Each step's failure comes back as a failure, not as success.
TEST_F(AggregateTest, FailedStepsAreReportedAsFailures) {
    const auto made = NvAggregateAudioDevice::aggregateOutputDevice(
        "agg", {ref(PulseServer::kVirtual), ref(PulseServer::kSpeaker)}, false);
    ASSERT_TRUE(made);
    const std::uint32_t speaker = ref(PulseServer::kSpeaker)->deviceID;
    const std::uint32_t headphones = ref(PulseServer::kHeadphones)->deviceID;

    // ok states whether status should be 0; the exact error code is not checked, only printed on a
    // mismatch.
    struct Case {
        const char* what;
        std::int32_t status;
        bool ok;
    };
    // The calls run here, from top to bottom, while the array is initialised. By the time the loop
    // starts, all of them have acted on the same aggregate.
    const Case cases[] = {
        {"drift on the aggregate", NvAggregateAudioDevice::driftCompensate(made->deviceID, {0, 1}), true},
        {"drift on a device that is no aggregate", NvAggregateAudioDevice::driftCompensate(speaker, {0}), false},
        {"clock master on a member", NvAggregateAudioDevice::setupMasterClock(made->deviceID, speaker), true},
        {"clock master without a readable UID", NvAggregateAudioDevice::setupMasterClock(made->deviceID, 987654), false},
        {"clock master on a device that is no member", NvAggregateAudioDevice::setupMasterClock(made->deviceID, headphones),
         false},
        {"sub-list with a sink that does not exist",
         NvAggregateAudioDevice::changeAggregateSubList(made, std::vector<CAudioDeviceIDRef>{ref("no-such-sink")}, false),
         false},
        {"sub-list without members", NvAggregateAudioDevice::changeAggregateSubList(made, std::nullopt, false), false},
        {"sub-list of a device that is no aggregate",
         NvAggregateAudioDevice::changeAggregateSubList(ref(PulseServer::kSpeaker),
                                                        std::vector<CAudioDeviceIDRef>{ref(PulseServer::kVirtual)}, false),
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status == 0, c.ok) << c.what << ": " << c.status;
    // The failed writes left the members as they were.
    EXPECT_EQ(NvAggregateAudioDevice::subDevices(made),
              (std::vector<std::string>{PulseServer::kVirtual, PulseServer::kSpeaker}));
}

// The test plays two roles. Without the variable it starts itself twice as a child process and
// compares the UIDs; with it, it is the child, which creates one aggregate, prints its UID and
// stops.
TEST_F(AggregateTest, FirstAggregateOfARunGetsAnotherUidThanInThePreviousRun) {
    if (std::getenv("NV_AGGREGATE_UID_CHILD")) {
        const auto made = NvAggregateAudioDevice::aggregateOutputDevice("agg", {ref(PulseServer::kSpeaker)}, false);
        ASSERT_TRUE(made);
        // The parent parses this line, so the "UID=" prefix and the newline must match what
        // uidOfRun looks for.
        std::printf("UID=%s\n", audio.deviceById(made->deviceID)->uid.c_str());
        return;
    }
    auto uidOfRun = [] {
        const auto out = nvtest::runThisTest("AggregateTest.FirstAggregateOfARunGetsAnotherUidThanInThePreviousRun",
                                             "NV_AGGREGATE_UID_CHILD", "1");
        if (!out) return std::string();
        const auto at = out->find("UID=");
        // The length leaves out the 4 characters of the prefix: in "UID=abc\n" found at 0, the
        // newline is at 7 and 7 - 0 - 4 = 3.
        return at == std::string::npos ? std::string() : out->substr(at + 4, out->find('\n', at) - at - 4);
    };
    const std::string first = uidOfRun();
    const std::string second = uidOfRun();
    // A failed run yields an empty string, which would differ from a good UID and let the last
    // check pass, so both are tested first.
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
}

}  // namespace
