/*
 * Exercises the device wrapper against a PulseServer owned by the fixture: listing and order,
 * channels and latency, the defaults, and the life of aggregates. Tests look devices up by UID,
 * act through NvAudioDevice and read the effect back through it or from the shared AudioSystem.
 * Aggregate UIDs are also compared between separate runs of this program, started with an
 * environment variable that makes one test print a UID instead of checking it.
 */
#include "NvAudioDeviceKit/NvAudioDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "NvPlatformAudio/AudioSystem.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

using nvtest::PulseServer;

namespace {

// Pass only these two values as a direction. Other numbers are not read alike: devicesWithName
// takes 7 as input, while channelsByStreamForDirection takes 5 as output.
constexpr std::int32_t kOut = 1;
constexpr std::int32_t kIn = 0;

// Has to match the suite and name of the printing test below. If only one of them is renamed, the
// separate run no longer reaches the test that prints the UID.
constexpr const char* kPrintUidTest = "NvAudioDeviceUid.PrintsTheFirstUidOfThisRun";
constexpr const char* kPrintUidVariable = "NV_PRINT_AGGREGATE_UID";

// The output of a separate run of kPrintUidTest.
std::string outputOfARun() { return nvtest::runThisTest(kPrintUidTest, kPrintUidVariable, "1").value_or(""); }

// The UID on the output's "UID:" line; empty when there is none.
std::string printedUid(const std::string& text) {
    // The 4 skips "UID:" itself. Without a newline after it, the length computed from npos is
    // still huge, and substr cuts it at the end of the text.
    const auto at = text.find("UID:");
    return at == std::string::npos ? std::string() : text.substr(at + 4, text.find('\n', at) - at - 4);
}

// A failed run gives an empty string here, which wellFormedUid rejects for its missing prefix.
std::string firstUidOfARun() { return printedUid(outputOfARun()); }

// The fixed prefix and a number in the range of the C library's random() (0 .. 2^31 - 1).
bool wellFormedUid(const std::string& uid) {
    const std::string prefix = "com.nuvoro.aggregatedevice.";
    if (uid.rfind(prefix, 0) != 0) return false;
    const std::string number = uid.substr(prefix.size());
    // Ten digits are the length of 2147483647, and the limit also keeps stoll below from
    // overflowing. A leading zero is accepted only in "0" itself.
    if (number.empty() || number.size() > 10 || (number.size() > 1 && number[0] == '0')) return false;
    // Has to come before stoll, which would accept a sign and ignore trailing characters: "12ab"
    // would pass as 12.
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoll(number) <= 0x7FFFFFFFLL;
}

class NvAudioDeviceTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so the tests need not check
    // the server themselves.
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.log(); }

    // Null when no device has the UID or the listing fails. Each call lists all devices anew and
    // so makes and releases wrappers, which destroys a marked aggregate (see the last test of this
    // file).
    NvAudioDeviceRef byUid(const std::string& uid) {
        for (auto& d : NvAudioDevice::allDevices().value_or(NvAudioDeviceList{})) {
            if (d->deviceUID() == uid) return d;
        }
        return nullptr;
    }
    std::vector<std::string> uids(const NvAudioDeviceList& list) {
        std::vector<std::string> out;
        // The "?" keeps a device without a UID visible in the comparison instead of shortening the
        // list.
        for (auto& d : list) out.push_back(d->deviceUID().value_or("?"));
        return out;
    }
    // Counts through AudioSystem, not NvAudioDevice::allDevices(), because releasing wrappers can
    // itself remove an aggregate and so falsify the count.
    std::size_t aggregates() {
        std::size_t n = 0;
        for (auto& d : nvaudio::AudioSystem::shared().outputDevices()) n += d.transport == nvaudio::Transport::Aggregate;
        return n;
    }

    // Declared before the server, so it is constructed first and destroyed last: the server object
    // exists only while the scoped directories do.
    nvtest::ScopedUserDirs dirs;
    PulseServer server;
};

}  // namespace

TEST_F(NvAudioDeviceTest, ListsEveryDeviceByNameThenUid) {
    // Both sinks are described as "Twin" and are loaded in the reverse of their UID order, so load
    // order cannot pass for the tie-break by UID.
    ASSERT_TRUE(server.loadModule("module-null-sink", "sink_name=twin_b sink_properties=device.description=Twin"));
    ASSERT_TRUE(server.loadModule("module-null-sink", "sink_name=twin_a sink_properties=device.description=Twin"));
    auto all = NvAudioDevice::allDevices();
    ASSERT_TRUE(all);
    EXPECT_EQ(uids(*all), (std::vector<std::string>{PulseServer::kHeadphones, PulseServer::kMicrophone,
                                                     PulseServer::kSpeaker, "twin_a", "twin_b", PulseServer::kVirtual}));
    // Neither list filters by direction.
    EXPECT_EQ(uids(NvAudioDevice::inputDevices()), uids(*all));
    EXPECT_EQ(uids(NvAudioDevice::outputDevices()), uids(*all));

    const auto speaker = byUid(PulseServer::kSpeaker);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->description(), "<Speaker (" + std::to_string(speaker->deviceID()) + ")>");
    EXPECT_EQ(NvAudioDevice::deviceWithID(speaker->deviceID())->deviceName(), "Speaker");

    // A wrapper of a vanished device has no name and sorts after any other.
    NvAudioDevice gone(987654);
    EXPECT_FALSE(gone.deviceName());
    EXPECT_EQ(gone.description(), "<(null) (987654)>");
    EXPECT_EQ(gone._compare(*speaker), 1);
    EXPECT_EQ(speaker->_compare(gone), -1);
    EXPECT_EQ(speaker->_compare(*speaker), 0);
    EXPECT_EQ(byUid("twin_a")->_compare(*byUid("twin_b")), -1);
}

TEST_F(NvAudioDeviceTest, DevicesWithNameNeedChannelsInTheDirection) {
    EXPECT_EQ(uids(NvAudioDevice::devicesWithName("Speaker", kOut)), (std::vector<std::string>{PulseServer::kSpeaker}));
    EXPECT_TRUE(NvAudioDevice::devicesWithName("Speaker", kIn).empty());
    EXPECT_TRUE(NvAudioDevice::devicesWithName("Speaker", 7).empty());  // any value but 1 is input
    EXPECT_TRUE(NvAudioDevice::devicesWithName("Nobody", kOut).empty());
}

TEST_F(NvAudioDeviceTest, ReadsChannelsLatencyAndTheAbsentProperties) {
    const auto speaker = byUid(PulseServer::kSpeaker);
    const auto mic = byUid(PulseServer::kMicrophone);
    ASSERT_TRUE(speaker && mic);
    EXPECT_EQ(speaker->channelsForDirection(kOut), 2u);
    EXPECT_EQ(speaker->channelsForDirection(kIn), 0u);
    EXPECT_EQ(speaker->channelsByStreamForDirection(5), (std::vector<std::uint32_t>{2}));  // non-zero: output
    EXPECT_TRUE(speaker->channelsByStreamForDirection(0).empty());
    EXPECT_EQ(mic->channelsForDirection(kIn), 1u);
    EXPECT_EQ(mic->channelsForDirection(kOut), 0u);

    EXPECT_GT(mic->deviceLatencyFramesForDirection(kIn), 0u);
    EXPECT_EQ(mic->deviceLatencyFramesForDirection(kOut), 0u);
    // For this sink these numbers read as 0, while the source queries below give a false or empty
    // result.
    EXPECT_EQ(speaker->deviceSafetyOffsetFramesForDirection(kOut), 0u);
    EXPECT_EQ(speaker->deviceBufferSizeInFrames(), 0u);
    EXPECT_EQ(speaker->deviceMaxVariableBufferSizeInFrames(), 0u);

    // Null sinks have no ports and the server no clock sources.
    EXPECT_FALSE(speaker->dataSourceForDirection(kOut));
    EXPECT_TRUE(speaker->dataSourcesForDirection(kOut).empty());
    EXPECT_FALSE(speaker->canSetDataSourceForDirection(kOut));
    // The device has no such data source. The call only has to return; nothing is read back.
    speaker->setDataSource(std::string("Headphones"), kOut);
    EXPECT_FALSE(DataSourceNameForID(speaker->deviceID(), kOut, 0, 0));
    EXPECT_FALSE(speaker->clockSourceForChannel(0, kOut));
    EXPECT_FALSE(speaker->clockSourcesForChannel(0, kOut));
    EXPECT_FALSE(ClockSourceNameForID(speaker->deviceID(), kOut, 0, 0));
}

TEST_F(NvAudioDeviceTest, ReadsAndSwitchesTheDefaults) {
    EXPECT_EQ(NvAudioDevice::_defaultDevice(NvAudioDefaultSelector::DefaultOutputDevice)->deviceUID(),
              PulseServer::kSpeaker);
    EXPECT_EQ(NvAudioDevice::defaultSystemOutputDevice()->deviceUID(), PulseServer::kSpeaker);
    EXPECT_EQ(NvAudioDevice::_defaultDevice(NvAudioDefaultSelector::DefaultInputDevice)->deviceUID(),
              PulseServer::kMicrophone);

    NvAudioDevice::switchOutputDevice(byUid(PulseServer::kHeadphones));
    EXPECT_EQ(NvAudioDevice::defaultSystemOutputDevice()->deviceUID(), PulseServer::kHeadphones);
    // A second source makes a change of the input default visible. It must be loaded before the
    // switch, or byUid would find nothing.
    ASSERT_TRUE(server.loadModule("module-sine-source", "source_name=second"));
    NvAudioDevice::switchInputDevice(byUid("second"));
    EXPECT_EQ(NvAudioDevice::_defaultDevice(NvAudioDefaultSelector::DefaultInputDevice)->deviceUID(), "second");
    NvAudioDevice::switchOutputDevice(nullptr);  // nothing happens
    EXPECT_EQ(NvAudioDevice::defaultSystemOutputDevice()->deviceUID(), PulseServer::kHeadphones);
}

// Follows one aggregate from creation through a change of members to its removal; each step builds
// on the state the previous one left.
TEST_F(NvAudioDeviceTest, AggregateLifecycle) {
    const auto virt = byUid(PulseServer::kVirtual);
    const auto speaker = byUid(PulseServer::kSpeaker);
    const auto headphones = byUid(PulseServer::kHeadphones);
    auto agg = NvAudioDevice::aggregateOutputDevice("Cantora转写扬声器", {virt, speaker}, true);
    ASSERT_TRUE(agg);
    EXPECT_EQ(agg->deviceName(), "Cantora转写扬声器");
    // With start position 0, rfind tests for a prefix: it gives 0 on a match and npos otherwise.
    EXPECT_EQ(agg->deviceUID()->rfind("com.nuvoro.aggregatedevice.", 0), 0u);
    EXPECT_EQ(NvAudioDevice::subDevices(agg), (std::vector<std::string>{PulseServer::kVirtual, PulseServer::kSpeaker}));
    // Channels of the members are not added up: the speaker alone has 2, and so does the
    // aggregate.
    EXPECT_EQ(agg->channelsForDirection(kOut), 2u);
    EXPECT_TRUE(NvAudioDevice::subDevices(speaker).empty());

    // The new list replaces the old one, and the null entry is skipped, so only the headphones
    // remain.
    EXPECT_EQ(NvAudioDevice::changeAggregateSubList(agg, NvAudioDeviceList{headphones, nullptr}, true), 0);
    EXPECT_EQ(NvAudioDevice::subDevices(agg), (std::vector<std::string>{PulseServer::kHeadphones}));
    // A missing list and a null aggregate are both refused with a non-zero status, and the members
    // read afterwards are unchanged.
    EXPECT_NE(NvAudioDevice::changeAggregateSubList(agg, std::nullopt, false), 0);
    EXPECT_NE(NvAudioDevice::changeAggregateSubList(nullptr, NvAudioDeviceList{speaker}, false), 0);
    EXPECT_EQ(NvAudioDevice::subDevices(agg), (std::vector<std::string>{PulseServer::kHeadphones}));

    EXPECT_EQ(NvAudioDevice::destoryAggregateDevice(agg), 0);
    // The wrapper outlives its device: it then has no name, and destroying it again reports an
    // error.
    EXPECT_FALSE(agg->deviceName());
    EXPECT_NE(NvAudioDevice::destoryAggregateDevice(agg), 0);
    EXPECT_EQ(NvAudioDevice::destoryAggregateDevice(nullptr), -1);
    EXPECT_EQ(aggregates(), 0u);
}

// Covers a lone microphone as an input aggregate, an input among outputs, an empty list and an ID
// without a device. The final count shows that no refusal left an aggregate in the server.
TEST_F(NvAudioDeviceTest, RefusedAggregatesLeaveNothingBehind) {
    const auto speaker = byUid(PulseServer::kSpeaker);
    const auto mic = byUid(PulseServer::kMicrophone);
    EXPECT_FALSE(NvAudioDevice::aggregateInputDevice("in", {mic}, false));
    EXPECT_FALSE(NvAudioDevice::aggregateOutputDevice("with an input", {speaker, mic}, true));
    EXPECT_FALSE(NvAudioDevice::aggregateOutputDevice("nothing", {}, false));
    EXPECT_FALSE(NvAudioDevice::aggregateOutputDevice("vanished", {std::make_shared<NvAudioDevice>(424242)}, false));
    EXPECT_EQ(aggregates(), 0u);
    // The clock steps have nothing to do and say so.
    EXPECT_EQ(NvAudioDevice::driftCompensate(speaker->deviceID(), {0, 1}), 0);
    EXPECT_EQ(NvAudioDevice::setupMasterClock(speaker->deviceID(), mic->deviceID()), 0);
}

TEST_F(NvAudioDeviceTest, AggregateUidsDifferWithinAndAcrossRuns) {
    const auto a = NvAudioDevice::makeAggregateUID();
    EXPECT_NE(a, NvAudioDevice::makeAggregateUID());
    // The first UID of two separate runs of a program.
    const auto first = firstUidOfARun();
    const auto second = firstUidOfARun();
    // The form is checked before the comparison, since an empty UID from a failed first run would
    // also differ from a good second one.
    ASSERT_TRUE(wellFormedUid(first)) << first;
    EXPECT_NE(first, second);
}

// Plays two roles. Without the variable it starts this program again with the variable set and
// checks what that run printed; with it, the test prints and returns, which also keeps the runs
// from starting further ones.
TEST(NvAudioDeviceUid, PrintsTheFirstUidOfThisRun) {
    if (std::getenv(kPrintUidVariable)) {
        // The separate run: nothing else has made a UID yet.
        std::cout << "UID:" << NvAudioDevice::makeAggregateUID() << std::endl;
        return;
    }
    // A separate run prints exactly one line, and it holds one aggregate UID.
    const std::string text = outputOfARun();
    const auto at = text.find("UID:");
    ASSERT_NE(at, std::string::npos) << text;
    // Searching from at + 1 passes over the first match, so a hit means a second UID was printed.
    EXPECT_EQ(text.find("UID:", at + 1), std::string::npos) << text;
    EXPECT_TRUE(wellFormedUid(printedUid(text))) << text;
}

// The two aggregates differ in their UID prefix, and only the one with "org.Nv." goes away with
// its wrapper. Aggregates named by makeAggregateUID carry the other prefix and so outlast theirs.
TEST_F(NvAudioDeviceTest, AWrapperOfAMarkedAggregateDestroysItWhenReleased) {
    auto& audio = nvaudio::AudioSystem::shared();
    ASSERT_TRUE(audio.createAggregate("marked", "org.Nv.aggregatedevice.1", {PulseServer::kSpeaker}));
    ASSERT_TRUE(audio.createAggregate("ours", "com.nuvoro.aggregatedevice.1", {PulseServer::kSpeaker}));
    // The result is discarded, so the wrappers are released at the end of this statement. The
    // lookups below use AudioSystem, which leaves this call as the only one here that makes
    // wrappers.
    NvAudioDevice::allDevices();  // wrappers of both are made and released
    EXPECT_FALSE(audio.deviceByUid(nvaudio::Direction::Output, "org.Nv.aggregatedevice.1"));
    EXPECT_TRUE(audio.deviceByUid(nvaudio::Direction::Output, "com.nuvoro.aggregatedevice.1"));
}
