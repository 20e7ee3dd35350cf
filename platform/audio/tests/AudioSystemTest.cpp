/*
 * Exercises the process-wide AudioSystem against a sound server started for each test. The tests
 * change the server either through AudioSystem itself or through pactl, which acts as another
 * client, and then check what reads, events and recordings show. EventLog gathers change events
 * for the tests to wait on with runUntil, while Capture gathers recorded bytes under a lock and
 * turns them into samples whose level and frequency can be measured. Some tests stop the server on
 * purpose to check failure and reconnection. The last one runs itself again as a child process
 * that kills itself.
 */
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/Script.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "NvPlatformAudio/RecordStream.h"
#include "NvPlatformAudio/detail/Pictures.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

using nvaudio::AudioSystem;
using nvaudio::Device;
using nvaudio::Direction;
using nvaudio::Transport;
using nvtest::PulseServer;

namespace {

// The test framework builds a new fixture for each test, so each starts with a new server and its
// initial devices. audio refers to one shared object, which therefore has to cope with servers
// coming and going.
class AudioSystemTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a server; the server's log is
    // added to the message.
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.log(); }

    // Returns a reference into the given list, so the list must outlive it. A miss gives an empty
    // Device, which makes the following comparisons fail instead of crashing.
    const Device& find(const std::vector<Device>& list, const std::string& uid) {
        static Device none;
        auto it = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.uid == uid; });
        return it == list.end() ? none : *it;
    }
    // Gives 0 when the device is missing, a number that no device gets as its id.
    std::uint32_t idOf(Direction dir, const std::string& uid) {
        auto d = audio.deviceByUid(dir, uid);
        return d ? d->id : 0;
    }
    std::set<std::string> moduleNames() {
        std::set<std::string> names;
        auto out = server.pactl({"list", "modules", "short"}).value_or("");
        std::size_t pos = 0;
        while (pos < out.size()) {
            // A last line without a newline ends at the end of the text: find gives npos and min
            // limits it to the size.
            const std::size_t end = std::min(out.find('\n', pos), out.size());
            const std::string line = out.substr(pos, end - pos);
            const auto tab1 = line.find('\t');
            // The name lies between the first and second tab. In
            // "7\tmodule-null-sink\tsink_name=a" the tabs are at 1 and 18, so 16 characters are
            // taken from position 2. Without a second tab, substr stops at the end of the line.
            if (tab1 != std::string::npos) names.insert(line.substr(tab1 + 1, line.find('\t', tab1 + 1) - tab1 - 1));
            pos = end + 1;
        }
        return names;
    }

    // Declared before the server so that it is set up first and torn down last.
    nvtest::ScopedUserDirs dirs;
    PulseServer server;
    AudioSystem& audio = AudioSystem::shared();
};

// Collects what a record stream delivers, as float samples of channel 0.
class Capture {
public:
    // Takes the options by value because it puts its own callbacks into them. They hold this, so a
    // Capture must stay where it is while its stream runs. Returns the status of the stream's
    // start, 0 on success.
    int start(nvaudio::RecordOptions o) {
        o.onData = [this](const std::uint8_t* data, std::size_t size) {
            // Data can arrive while the test's thread is counting or copying the bytes, so every
            // use of mBytes takes this lock.
            std::lock_guard lk(mMutex);
            mBytes.insert(mBytes.end(), data, data + size);
        };
        o.onFailed = [this](const std::string&) { mFailed = true; };
        mFormat = o.format;
        return mStream.start(o);
    }
    std::size_t bytes() {
        std::lock_guard lk(mMutex);
        return mBytes.size();
    }
    std::vector<float> channel0() {
        std::lock_guard lk(mMutex);
        std::vector<float> out;
        const std::size_t frame = mStream.bytesPerFrame();
        // Takes the first sample of each interleaved frame. A frame size of 0 skips the loop,
        // which would otherwise never advance, and an incomplete frame at the end is left out.
        for (std::size_t i = 0; frame && i + frame <= mBytes.size(); i += frame) {
            if (mFormat == nvaudio::SampleFormat::Float32) {
                float v;
                // Copied with memcpy because the bytes hold no float object that could be read
                // through a cast pointer.
                std::memcpy(&v, &mBytes[i], sizeof v);
                out.push_back(v);
            } else {
                std::int16_t v;
                std::memcpy(&v, &mBytes[i], sizeof v);
                // Scales to the range of the float format: 16384 becomes 0.5 and -32768 becomes
                // -1.
                out.push_back(static_cast<float>(v) / 32768.0f);
            }
        }
        return out;
    }
    // The last `seconds` of channel 0.
    std::vector<float> tail(double seconds) {
        auto all = channel0();
        // At 48000 samples a second, 2.5 seconds are the last 120000 samples; a shorter capture is
        // returned whole.
        const auto n = std::min(all.size(), static_cast<std::size_t>(seconds * mStream.sampleRate()));
        return std::vector<float>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
    }
    bool waitBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (bytes() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Counts once more after the loop, so bytes that came in just as the time ran out still
        // make it a success.
        return bytes() >= n;
    }
    // Bytes of half a second of the stream.
    std::size_t halfSecond() const { return mStream.sampleRate() / 2 * mStream.bytesPerFrame(); }
    nvaudio::RecordStream& stream() { return mStream; }
    // Atomic, so that a test can poll it while the stream's callback sets it.
    std::atomic<bool> mFailed{false};

private:
    std::mutex mMutex;
    std::vector<std::uint8_t> mBytes;
    nvaudio::SampleFormat mFormat = nvaudio::SampleFormat::Float32;
    // Declared last, so it is destroyed first: the buffer and the mutex its callback uses are
    // still there while the stream shuts down.
    nvaudio::RecordStream mStream;
};

// The loudest half second of a capture: its level and frequency.
std::pair<double, double> loudestTone(const std::vector<float>& samples, unsigned rate) {
    const std::size_t window = rate / 2;
    double best = 0, freq = 0;
    // The windows overlap by three quarters, so that one of them falls well inside a tone that
    // starts at an unknown moment. At 48000 a window is 24000 samples and moves on by 6000. A
    // capture shorter than half a second gives a level and frequency of 0.
    for (std::size_t off = 0; off + window <= samples.size(); off += window / 4) {
        std::vector<float> win(samples.begin() + static_cast<std::ptrdiff_t>(off),
                               samples.begin() + static_cast<std::ptrdiff_t>(off + window));
        const double level = nvtest::rms(win);
        if (level > best) {
            best = level;
            freq = nvtest::estimateFrequency(win, rate);
        }
    }
    return {best, freq};
}

// Keeps every event in order of arrival. There is no lock: the callbacks are expected on the main
// thread, where the tests read the lists, and the list callback checks that.
struct EventLog : nvaudio::AudioSystemListener {
    void onDeviceListChanged(const std::vector<Device>& added, const std::vector<Device>& removed) override {
        EXPECT_TRUE(MainQueue::isMainThread());
        // Each entry is a pair: first holds the added devices, second the removed ones.
        lists.push_back({added, removed});
    }
    void onDefaultInputChanged(const std::optional<Device>& d) override { inputs.push_back(d); }
    void onDefaultOutputChanged(const std::optional<Device>& d) override { outputs.push_back(d); }
    std::vector<std::pair<std::vector<Device>, std::vector<Device>>> lists;
    std::vector<std::optional<Device>> inputs;
    std::vector<std::optional<Device>> outputs;
};

}  // namespace

TEST_F(AudioSystemTest, ListsOutputsAndInputsWithUniqueIdsAndWithoutMonitors) {
    auto all = audio.devices();
    ASSERT_TRUE(all);
    const auto outputs = audio.outputDevices();
    const auto inputs = audio.inputDevices();
    EXPECT_EQ(outputs.size(), 3u);
    // Each sink also has a monitor source. If those were not filtered out, the list would hold
    // more than the microphone. The assertion is fatal because inputs[0] is used below.
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(all->size(), outputs.size() + inputs.size());

    std::set<std::uint32_t> ids;
    for (const auto& d : *all) {
        // 0 stands for "no device", so no device in the list may have it.
        EXPECT_NE(d.id, 0u);
        ids.insert(d.id);
        EXPECT_EQ(d.uid.find(".monitor"), std::string::npos) << d.uid;
    }
    // The set drops duplicates, so equal sizes mean that no two devices share an id, not even an
    // output and an input.
    EXPECT_EQ(ids.size(), all->size());

    const Device& speaker = find(outputs, PulseServer::kSpeaker);
    EXPECT_EQ(speaker.name, "Speaker");
    EXPECT_TRUE(speaker.isOutput());
    EXPECT_EQ(speaker.monitorSource, std::string(PulseServer::kSpeaker) + ".monitor");
    EXPECT_EQ(find(outputs, PulseServer::kVirtual).name, "Virtual Audio");
    const Device& mic = inputs[0];
    EXPECT_EQ(mic.uid, PulseServer::kMicrophone);
    EXPECT_EQ(mic.sampleRate, 48000u);
    EXPECT_EQ(mic.channels, 1u);
    // Holds even on a server that reports no latency: the fallback of 1024 frames at 48000 gives
    // 21333 microseconds.
    EXPECT_GT(mic.latencyUsec, 0u);

    // Looking up by id and by name gives the same device; an unknown id gives nothing.
    auto byId = audio.deviceById(speaker.id);
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->uid, speaker.uid);
    EXPECT_FALSE(audio.deviceById(0));
    EXPECT_FALSE(audio.deviceById(999999));
    // The name exists, but as an output; a lookup must respect the direction too.
    EXPECT_FALSE(audio.deviceByUid(Direction::Input, PulseServer::kSpeaker));
}

// Ids belong to the pair of direction and name, not to the server's index, so loading a sink of
// the same name again must bring the first id back.
TEST_F(AudioSystemTest, IdsStayWithTheDeviceNameWhenItComesBack) {
    auto idx = server.loadModule("module-null-sink", "sink_name=returning");
    ASSERT_TRUE(idx);
    const auto first = idOf(Direction::Output, "returning");
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(server.unloadModule(*idx));
    // The id stays reserved for the name, but it must find nothing while the device is gone.
    EXPECT_FALSE(audio.deviceById(first));
    ASSERT_TRUE(server.loadModule("module-null-sink", "sink_name=returning"));
    EXPECT_EQ(idOf(Direction::Output, "returning"), first);
}

// Every sink here comes from the same module, so only the properties can tell them apart. The one
// without properties falls through to the module's name and counts as virtual.
TEST_F(AudioSystemTest, TransportFollowsTheDeviceProperties) {
    const struct {
        const char* name;
        const char* properties;
        Transport expected;
    } cases[] = {
        {"usbsink", "sink_properties=device.bus=usb", Transport::USB},
        {"btsink", "sink_properties=device.bus=bluetooth", Transport::Bluetooth},
        {"btapisink", "sink_properties=device.api=bluez5", Transport::Bluetooth},
        {"pcisink", "sink_properties=device.bus=pci", Transport::BuiltIn},
        {"internalsink", "sink_properties=device.form_factor=internal", Transport::BuiltIn},
        {"nullsink", "", Transport::Virtual},
    };
    for (const auto& c : cases) {
        // All sinks are loaded first and then read with one call, so the list must show them side
        // by side.
        ASSERT_TRUE(server.loadModule("module-null-sink", std::string("sink_name=") + c.name + " " + c.properties));
    }
    const auto outputs = audio.outputDevices();
    for (const auto& c : cases) {
        EXPECT_EQ(find(outputs, c.name).transport, c.expected) << c.name;
    }
    EXPECT_EQ(audio.inputDevices().at(0).transport, Transport::Virtual);  // the sine source
}

TEST_F(AudioSystemTest, DefaultsCanBeReadAndSet) {
    auto out = audio.defaultOutput();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->uid, PulseServer::kSpeaker);
    auto in = audio.defaultInput();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->uid, PulseServer::kMicrophone);

    const auto headphones = idOf(Direction::Output, PulseServer::kHeadphones);
    EXPECT_EQ(audio.setDefaultOutput(headphones), 0);
    // Read straight after the call, without waiting for an event: a default set through this
    // object must show in its own next read.
    EXPECT_EQ(audio.defaultOutput()->uid, PulseServer::kHeadphones);

    // The server starts with a single input, so a second one is needed to have something to switch
    // to.
    ASSERT_TRUE(server.loadModule("module-sine-source", "source_name=second rate=16000 frequency=880"));
    EXPECT_EQ(audio.setDefaultInput(idOf(Direction::Input, "second")), 0);
    EXPECT_EQ(audio.defaultInput()->uid, "second");

    // An id of the other direction or an unknown id is refused and changes nothing.
    EXPECT_EQ(audio.setDefaultInput(headphones), -PA_ERR_NOENTITY);
    EXPECT_EQ(audio.setDefaultOutput(4242), -PA_ERR_NOENTITY);
    // The refused calls above must have left the earlier choice in place.
    EXPECT_EQ(audio.defaultInput()->uid, "second");
}

// Reads are answered from the picture the change events keep: reading takes no new picture while
// nothing changes, and a change made by another client just before a read is already in it (defaults
// chosen by another client: see the next test).
TEST_F(AudioSystemTest, ReadsComeFromThePictureAndSeeEveryEarlierChange) {
    // Makes sure that a picture exists before the counter is read, so that the first one does not
    // count against the loop below.
    ASSERT_TRUE(audio.devices());
    const auto taken = nvaudio::detail::picturesTaken();
    // Each round makes five reads, 250 in all, and fewer than five new pictures are allowed for
    // the lot.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(audio.devices());
        ASSERT_TRUE(audio.deviceByUid(Direction::Output, PulseServer::kSpeaker));
        ASSERT_TRUE(audio.defaultInput());
        ASSERT_TRUE(audio.defaultOutput());
        ASSERT_FALSE(audio.serverName().empty());
    }
    // 250 reads; before, each one read the whole picture (four requests).
    EXPECT_LT(nvaudio::detail::picturesTaken() - taken, 5u);

    // Set by the first case and used by the last one to unload the same module, so the order of
    // the cases matters.
    std::optional<unsigned> plugged;
    auto speaker = [&] { return audio.deviceByUid(Direction::Output, PulseServer::kSpeaker).value_or(Device{}); };
    const struct {
        const char* name;
        std::function<bool()> change;  // through pactl: another client
        std::function<bool()> seen;    // the first read after it
    } cases[] = {
        {"a sink is added",
         [&] { return (plugged = server.loadModule("module-null-sink", "sink_name=plugged")).has_value(); },
         [&] { return audio.deviceByUid(Direction::Output, "plugged").has_value(); }},
        {"an input is added", [&] { return server.loadModule("module-sine-source", "source_name=second").has_value(); },
         [&] { return audio.inputDevices().size() == 2; }},
        {"a volume", [&] { return server.pactl({"set-sink-volume", PulseServer::kSpeaker, "50%"}).has_value(); },
         [&] { return std::abs(speaker().volume - 0.5) < 0.01; }},
        {"a mute", [&] { return server.pactl({"set-sink-mute", PulseServer::kSpeaker, "1"}).has_value(); },
         [&] { return speaker().muted; }},
        {"a sink goes away", [&] { return plugged && server.unloadModule(*plugged); },
         [&] {
             // The lost sink must not linger as the default either: there has to be a default, and
             // it has to be another device.
             return !audio.deviceByUid(Direction::Output, "plugged") && audio.defaultOutput().has_value() &&
                    audio.defaultOutput()->uid != "plugged";
         }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.change()) << c.name;
        // Asked only once and without waiting, because the very first read after the change must
        // already show it. Polling here would hide a stale picture.
        EXPECT_TRUE(c.seen()) << c.name;
    }
    // Shows that the counter does move when something changes; otherwise the small number after
    // the loop above would prove nothing.
    EXPECT_GT(nvaudio::detail::picturesTaken(), taken);
}

// A default chosen by another client, and the one the server picks when its default device goes
// away, are read once the server has applied them, which the default-changed events tell: PipeWire's
// session manager applies them after the client's call has returned.
TEST_F(AudioSystemTest, DefaultsChosenElsewhereAreReadOnceTheirEventCame) {
    auto log = std::make_shared<EventLog>();
    audio.addListener(log);
    const auto plugged = server.loadModule("module-null-sink", "sink_name=plugged");
    ASSERT_TRUE(plugged);
    ASSERT_TRUE(server.loadModule("module-sine-source", "source_name=second"));
    // Gives the uid from the newest event, or an empty string when there was none or when it
    // reported that no default is left.
    const auto last = [](const std::vector<std::optional<Device>>& events) {
        return events.empty() || !events.back() ? std::string() : events.back()->uid;
    };
    // For each change, reported tells when its event has come, and read and announced are then
    // compared. The order matters: the last case removes the sink that the first one made the
    // default.
    const struct {
        const char* name;
        std::function<bool()> change;  // through pactl: another client
        std::function<bool()> reported;
        std::function<std::string()> read;
        std::function<std::string()> announced;
    } cases[] = {
        {"the default output", [&] { return server.pactl({"set-default-sink", "plugged"}).has_value(); },
         [&] { return last(log->outputs) == "plugged"; }, [&] { return audio.defaultOutput().value_or(Device{}).uid; },
         [&] { return last(log->outputs); }},
        {"the default input", [&] { return server.pactl({"set-default-source", "second"}).has_value(); },
         [&] { return last(log->inputs) == "second"; }, [&] { return audio.defaultInput().value_or(Device{}).uid; },
         [&] { return last(log->inputs); }},
        {"the default output goes away", [&] { return server.unloadModule(*plugged); },
         [&] { return !last(log->outputs).empty() && last(log->outputs) != "plugged"; },
         [&] { return audio.defaultOutput().value_or(Device{}).uid; }, [&] { return last(log->outputs); }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.change()) << c.name;
        // Unlike in the previous test, the read has to wait for the event, since the change may be
        // applied after pactl has returned.
        ASSERT_TRUE(nvtest::runUntil(c.reported)) << c.name;
        // Compared with the event rather than with a fixed name, because in the last case the
        // server itself picks the replacement.
        EXPECT_EQ(c.read(), c.announced()) << c.name;
    }
    audio.removeListener(log);
}

TEST_F(AudioSystemTest, ListChangedEventsCarryExactlyTheAddedAndRemovedDevices) {
    auto log = std::make_shared<EventLog>();
    audio.addListener(log);

    auto idx = server.loadModule("module-null-sink", "sink_name=plugged sink_properties=device.description=Plugged");
    ASSERT_TRUE(idx);
    ASSERT_TRUE(nvtest::runUntil([&] { return !log->lists.empty(); }));
    // One new sink must give one event, not one for each notice the server sends about it.
    ASSERT_EQ(log->lists.size(), 1u);
    ASSERT_EQ(log->lists[0].first.size(), 1u);
    EXPECT_EQ(log->lists[0].first[0].uid, "plugged");
    EXPECT_EQ(log->lists[0].first[0].name, "Plugged");
    EXPECT_TRUE(log->lists[0].second.empty());
    const auto id = log->lists[0].first[0].id;

    ASSERT_TRUE(server.unloadModule(*idx));
    ASSERT_TRUE(nvtest::runUntil([&] { return log->lists.size() >= 2; }));
    EXPECT_TRUE(log->lists[1].first.empty());
    ASSERT_EQ(log->lists[1].second.size(), 1u);
    // The device is already gone from the server, yet the event must still describe it with the id
    // it had when it was added.
    EXPECT_EQ(log->lists[1].second[0].id, id);
    // Leaves time for a surplus event to arrive, which the count below would then show.
    nvtest::spinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(log->lists.size(), 2u);
    audio.removeListener(log);
}

TEST_F(AudioSystemTest, DefaultChangedEventsNameTheNewDefault) {
    auto log = std::make_shared<EventLog>();
    audio.addListener(log);
    ASSERT_EQ(audio.setDefaultOutput(idOf(Direction::Output, PulseServer::kHeadphones)), 0);
    ASSERT_TRUE(nvtest::runUntil([&] { return !log->outputs.empty(); }));
    ASSERT_TRUE(log->outputs[0]);
    EXPECT_EQ(log->outputs[0]->uid, PulseServer::kHeadphones);

    ASSERT_TRUE(server.loadModule("module-sine-source", "source_name=second"));
    ASSERT_EQ(audio.setDefaultInput(idOf(Direction::Input, "second")), 0);
    ASSERT_TRUE(nvtest::runUntil([&] { return !log->inputs.empty(); }));
    ASSERT_TRUE(log->inputs.back());
    EXPECT_EQ(log->inputs.back()->uid, "second");
    // Changing the default input must not be reported as a change of the output.
    EXPECT_EQ(log->outputs.size(), 1u);
}

TEST_F(AudioSystemTest, AggregateLifecycle) {
    auto log = std::make_shared<EventLog>();
    audio.addListener(log);
    // Mixes non-ASCII text with both kinds of quotes and a backslash, the characters that matter
    // to the parsing of module arguments.
    const std::string asked = "Cantora转写扬声器 \"quoted\" 'single' back\\slash";
    // What both servers show: the characters they read differently become their look-alikes.
    const std::string name = "Cantora转写扬声器 \u201Dquoted\u201D \u2019single\u2019 back\uFF3Cslash";
    // Starts at a value that is not success, so the check for 0 proves that the call wrote it.
    int status = 1;
    auto agg = audio.createAggregate(asked, "com.nuvoro.aggregatedevice.42",
                                     {PulseServer::kSpeaker, PulseServer::kHeadphones}, &status);
    ASSERT_TRUE(agg) << status;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(agg->uid, "com.nuvoro.aggregatedevice.42");
    EXPECT_EQ(agg->name, name);
    EXPECT_EQ(agg->transport, Transport::Aggregate);
    EXPECT_EQ(audio.aggregateSinks(agg->id), (std::vector<std::string>{PulseServer::kSpeaker, PulseServer::kHeadphones}));
    // An ordinary sink has no member list, which is different from an aggregate with an empty one.
    EXPECT_FALSE(audio.aggregateSinks(idOf(Direction::Output, PulseServer::kSpeaker)));
    // The event for the creation has to be in before the change below; only then does a count of 1
    // at the end mean that the change caused none.
    ASSERT_TRUE(nvtest::runUntil([&] { return !log->lists.empty(); }));

    // A change keeps the id, the name and the default role, and shows as no list change.
    ASSERT_EQ(audio.setDefaultOutput(agg->id), 0);
    EXPECT_EQ(audio.changeAggregate(agg->id, {PulseServer::kHeadphones, PulseServer::kVirtual}), 0);
    // The new list replaces the old one in full, and its order is kept.
    EXPECT_EQ(audio.aggregateSinks(agg->id), (std::vector<std::string>{PulseServer::kHeadphones, PulseServer::kVirtual}));
    auto changed = audio.deviceById(agg->id);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->name, name);
    EXPECT_EQ(audio.defaultOutput()->id, agg->id);
    // An empty list is refused as invalid, while a device that exists but is no aggregate counts
    // as not found.
    EXPECT_EQ(audio.changeAggregate(agg->id, {}), -PA_ERR_INVALID);
    EXPECT_EQ(audio.changeAggregate(idOf(Direction::Output, PulseServer::kSpeaker), {PulseServer::kVirtual}),
              -PA_ERR_NOENTITY);
    // Gives an unwanted list event time to show up before the count is checked.
    nvtest::spinFor(std::chrono::milliseconds(300));
    EXPECT_EQ(log->lists.size(), 1u);

    EXPECT_EQ(audio.destroyAggregate(agg->id), 0);
    EXPECT_FALSE(audio.deviceById(agg->id));
    EXPECT_EQ(audio.destroyAggregate(agg->id), -PA_ERR_NOENTITY);
    // Asks the server through pactl as well, so that a module left loaded is noticed even if no
    // device shows it.
    EXPECT_EQ(moduleNames().count("module-combine-sink"), 0u);
}

// The server answers an unload before it takes the module away: every change and destroy must be
// complete when the call returns, however quickly the next call follows.
TEST_F(AudioSystemTest, AggregateChangesAndRemakesFollowOneAnotherAtOnce) {
    const std::string uid = "com.nuvoro.aggregatedevice.99";
    auto agg = audio.createAggregate("Quick", uid, {PulseServer::kSpeaker});
    ASSERT_TRUE(agg);
    // The lists differ in length and order, and neighbouring rounds never use the same one, so
    // each change is a real one. Over twelve rounds each list is used four times.
    const std::vector<std::string> lists[] = {{PulseServer::kHeadphones, PulseServer::kVirtual},
                                              {PulseServer::kSpeaker},
                                              {PulseServer::kVirtual, PulseServer::kSpeaker, PulseServer::kHeadphones}};
    for (int round = 0; round < 12; ++round) {
        const auto& list = lists[round % 3];
        ASSERT_EQ(audio.changeAggregate(agg->id, list), 0) << round;
        // Read at once, without waiting: a result from the previous round would show up here as
        // the wrong list.
        EXPECT_EQ(audio.aggregateSinks(agg->id), list) << round;
        const auto now = audio.deviceByUid(Direction::Output, uid);
        ASSERT_TRUE(now) << round;
        // The id follows the uid, so it must survive however often the change is made.
        EXPECT_EQ(now->id, agg->id) << round;
    }
    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ(audio.destroyAggregate(agg->id), 0) << round;
        EXPECT_FALSE(audio.deviceById(agg->id)) << round;
        int status = 1;
        // The same uid is used again right after the destroy. If the old module were still there,
        // the name would be taken and the creation would fail.
        agg = audio.createAggregate("Quick", uid, {PulseServer::kHeadphones}, &status);
        ASSERT_TRUE(agg) << round << " " << status;
    }
    EXPECT_EQ(audio.destroyAggregate(agg->id), 0);
    EXPECT_EQ(moduleNames().count("module-combine-sink"), 0u);
}

// The first case names a sink that does not exist and fails when the module starts. An empty list,
// a uid with blanks and a sink name that would smuggle in another argument are refused as invalid,
// and a uid that a device already has is refused as existing.
TEST_F(AudioSystemTest, FailedAggregateCreationLeavesNothingBehind) {
    const struct {
        std::string uid;
        std::vector<std::string> sinks;
        int status;
    } cases[] = {
        {"agg.missing", {PulseServer::kSpeaker, "no_such_sink"}, -PA_ERR_MODINITFAILED},
        {"agg.empty", {}, -PA_ERR_INVALID},
        {"agg bad uid", {PulseServer::kSpeaker}, -PA_ERR_INVALID},
        {"agg.inject", {"speaker sink_name=other"}, -PA_ERR_INVALID},
        {PulseServer::kSpeaker, {PulseServer::kHeadphones}, -PA_ERR_EXIST},
    };
    for (const auto& c : cases) {
        // Starts as success, so the comparison fails if a refused call leaves it untouched.
        int status = 0;
        EXPECT_FALSE(audio.createAggregate("x", c.uid, c.sinks, &status)) << c.uid;
        EXPECT_EQ(status, c.status) << c.uid;
    }
    EXPECT_EQ(moduleNames().count("module-combine-sink"), 0u);
    // The three outputs the server began with are all that may remain.
    EXPECT_EQ(audio.outputDevices().size(), 3u);
}

TEST_F(AudioSystemTest, SoundPlayedIntoTheAggregateReachesEverySink) {
    auto agg = audio.createAggregate("Both", "com.nuvoro.aggregatedevice.7",
                                     {PulseServer::kSpeaker, PulseServer::kHeadphones});
    ASSERT_TRUE(agg);
    Capture speaker, headphones;
    // Recording an output captures what is played into it. Both recordings start before the tone,
    // so that none of it is missed.
    ASSERT_EQ(speaker.start({.deviceId = idOf(Direction::Output, PulseServer::kSpeaker)}), 0);
    ASSERT_EQ(headphones.start({.deviceId = idOf(Direction::Output, PulseServer::kHeadphones)}), 0);
    ASSERT_TRUE(server.playTone(agg->uid, 1000, 1.5));
    for (Capture* c : {&speaker, &headphones}) {
        // The tone's tail is still on its way when playback drains: wait for what follows it.
        ASSERT_TRUE(c->waitBytes(c->bytes() + c->halfSecond())) << c->bytes();
    }
    for (Capture* c : {&speaker, &headphones}) {
        // Stopped before the samples are read, so the capture is complete and no longer grows.
        c->stream().stop();
        auto samples = c->channel0();
        ASSERT_GT(samples.size(), 48000u);
        // Silence surrounds the tone, so it is measured in the loudest half second. The level
        // tells it from silence, the frequency from other sound.
        const auto [level, freq] = loudestTone(samples, c->stream().sampleRate());
        EXPECT_GT(level, 0.1);
        EXPECT_NEAR(freq, 1000, 10);
    }
}

// A module this process loaded and another client took away: its number may already belong to
// the next client's module (PipeWire hands freed numbers out again at once), which is left alone.
TEST_F(AudioSystemTest, UnloadLeavesAnotherClientsModuleOfTheSameNumberAlone) {
    const auto ours = audio.loadModule("module-null-sink", "sink_name=ours");
    ASSERT_TRUE(ours);
    // Unloaded through pactl, so this process is not the one that took its module away.
    ASSERT_TRUE(server.unloadModule(*ours));
    const auto theirs = server.loadModule("module-null-sink", "sink_name=theirs");
    ASSERT_TRUE(theirs);
    // Whether or not the number now belongs to the other module, the answer must be "not found"
    // and the other sink must stay.
    EXPECT_EQ(audio.unloadModule(*ours), -PA_ERR_NOENTITY);
    EXPECT_TRUE(audio.deviceByUid(Direction::Output, "theirs"));
    // The module that made a device, as the server has it.
    const auto module = audio.moduleOf(idOf(Direction::Output, "theirs"));
    ASSERT_TRUE(module);
    EXPECT_EQ(module->index, *theirs);
    EXPECT_EQ(module->name, "module-null-sink");
    EXPECT_EQ(module->argument, "sink_name=theirs");
    EXPECT_FALSE(audio.moduleOf(4242));
    // A module of its own is unloaded, and the call returns once it is gone.
    const auto again = audio.loadModule("module-null-sink", "sink_name=again");
    ASSERT_TRUE(again);
    EXPECT_EQ(audio.unloadModule(*again), 0);
    // No waiting here: when the call has returned, the device must already be gone.
    EXPECT_FALSE(audio.deviceByUid(Direction::Output, "again"));
    EXPECT_TRUE(audio.deviceByUid(Direction::Output, "theirs"));
}

TEST_F(AudioSystemTest, ModulePropertiesReachTheServerUnchanged) {
    // (given, what the server shows): the same on PulseAudio and on PipeWire.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"plain", "plain"},
        {"with space", "with space"},
        {"x=y slaves=z", "x=y slaves=z"},
        {"Virtual Audio 转写", "Virtual Audio 转写"},
        {"John's \"Room\" Audio", "John\u2019s \u201DRoom\u201D Audio"},
        {"back\\slash\\", "back\uFF3Cslash\uFF3C"},
    };
    int n = 0;
    for (const auto& [name, shown] : names) {
        // Each name gets a sink of its own, prop0, prop1 and so on, so a lookup cannot find the
        // one from an earlier round.
        const std::string uid = "prop" + std::to_string(n++);
        auto idx = audio.loadModule("module-null-sink", "sink_name=" + uid + " sink_properties=" +
                                                            AudioSystem::moduleProperties({{"device.description", name}}));
        ASSERT_TRUE(idx) << name;
        auto d = audio.deviceByUid(Direction::Output, uid);
        ASSERT_TRUE(d) << name;
        // Compared with the second column: blanks, '=' and non-ASCII text must come through as
        // they are, while quotes and backslashes appear as their look-alikes.
        EXPECT_EQ(d->name, shown);
        EXPECT_EQ(audio.unloadModule(*idx), 0);
    }
    // A blank in a key cannot be expressed, so the result is empty. In the same way, a module name
    // with an argument hidden in it is refused.
    EXPECT_EQ(AudioSystem::moduleProperties({{"bad key", "v"}}), "");
    EXPECT_FALSE(audio.loadModule("module-null-sink sink_name=x", ""));
}

TEST_F(AudioSystemTest, RecordsTheMicrophoneAsFloatMonoAtItsRate) {
    Capture mic;
    ASSERT_EQ(mic.start({}), 0);  // the default input
    EXPECT_EQ(mic.stream().sampleRate(), 48000u);
    EXPECT_EQ(mic.stream().channels(), 1u);
    // One channel of 32-bit floats makes 4 bytes a frame.
    EXPECT_EQ(mic.stream().bytesPerFrame(), 4u);
    EXPECT_EQ(mic.stream().sourceName(), PulseServer::kMicrophone);
    // 3 seconds of 48000 frames of 4 bytes are 576000 bytes.
    const std::size_t threeSeconds = 3 * 48000 * 4;
    ASSERT_TRUE(mic.waitBytes(threeSeconds));
    mic.stream().stop();
    const std::size_t total = mic.bytes();
    EXPECT_EQ(total % 4, 0u);  // whole frames only
    // Only the last 2.5 seconds are measured, which leaves out the start of the recording.
    auto samples = mic.tail(2.5);
    EXPECT_NEAR(nvtest::estimateFrequency(samples, 48000), PulseServer::kMicrophoneHz, 3);
    // Nothing arrives after stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The total was taken after the stop, so any growth would mean data delivered too late.
    EXPECT_EQ(mic.bytes(), total);
}

TEST_F(AudioSystemTest, RecordsTheIntegerFormatAskedFor) {
    Capture mic;
    // Rate and channel count differ from the microphone's own 48000 and mono, so the stream has to
    // deliver converted sound.
    ASSERT_EQ(mic.start({.deviceUid = PulseServer::kMicrophone,
                         .format = nvaudio::SampleFormat::S16,
                         .sampleRate = 16000,
                         .channels = 2}),
              0);
    // Two channels of 16 bits make 4 bytes a frame, so the 64000 bytes awaited below are 16000
    // frames, one second.
    EXPECT_EQ(mic.stream().bytesPerFrame(), 4u);
    ASSERT_TRUE(mic.waitBytes(64000));
    EXPECT_EQ(mic.stream().pause(), 0);
    EXPECT_FALSE(mic.stream().isRunning());
    EXPECT_EQ(mic.stream().resume(), 0);
    EXPECT_TRUE(mic.stream().isRunning());
    mic.stream().stop();
    EXPECT_NEAR(nvtest::estimateFrequency(mic.tail(0.8), 16000), PulseServer::kMicrophoneHz, 3);
}

TEST_F(AudioSystemTest, RecordingAnOutputCapturesWhatIsPlayedIntoIt) {
    Capture virt;
    ASSERT_EQ(virt.start({.deviceId = idOf(Direction::Output, PulseServer::kVirtual)}), 0);
    // An output is recorded through its monitor source, and the stream names that source rather
    // than the sink.
    EXPECT_EQ(virt.stream().sourceName(), std::string(PulseServer::kVirtual) + ".monitor");
    ASSERT_TRUE(server.playTone(PulseServer::kVirtual, 1000, 1.0));
    ASSERT_TRUE(virt.waitBytes(virt.bytes() + virt.halfSecond())) << virt.bytes();
    virt.stream().stop();
    // The recording also holds the silence before and after the tone, so the loudest window is
    // measured instead of the whole.
    const auto [level, freq] = loudestTone(virt.channel0(), virt.stream().sampleRate());
    EXPECT_GT(level, 0.1);
    EXPECT_NEAR(freq, 1000, 10);
}

TEST_F(AudioSystemTest, RecordingEndsWhenItsDeviceGoesAway) {
    auto idx = server.loadModule("module-sine-source", "source_name=unplugged");
    ASSERT_TRUE(idx);
    Capture c;
    ASSERT_EQ(c.start({.deviceUid = "unplugged"}), 0);
    ASSERT_TRUE(server.unloadModule(*idx));
    // The loss comes through the failure callback, some time after the module has gone, so the
    // test has to wait for it.
    EXPECT_TRUE(nvtest::runUntil([&] { return c.mFailed.load(); }));

    Capture missing;
    // A device that never existed is refused by start itself, whether it is asked for by name or
    // by id.
    EXPECT_EQ(missing.start({.deviceUid = "no_such_source"}), -PA_ERR_NOENTITY);
    EXPECT_EQ(missing.start({.deviceId = 987654}), -PA_ERR_NOENTITY);
}

// Calls from several threads while the server goes away: each ends with a result or a failure,
// none with a crash, whatever step it was at (a reconnect made by one call replaces the connection
// another is still using).
TEST_F(AudioSystemTest, CallsOnSeveralThreadsSurviveTheServerGoingAway) {
    auto hammerWhileStopping = [&](PulseServer& running) {
        // The ids are looked up while the server still runs; the threads then go on using them
        // after it has stopped.
        const auto headphones = idOf(Direction::Output, PulseServer::kHeadphones);
        const auto speaker = idOf(Direction::Output, PulseServer::kSpeaker);
        std::atomic<bool> done{false};
        std::atomic<int> calls{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!done) {
                    // The shared counter and the thread's number vary the calls, so reads and
                    // changes of the default overlap in changing combinations.
                    switch ((calls++ + t) % 4) {
                        case 0: audio.devices(); break;
                        case 1: audio.setDefaultOutput(headphones); break;
                        case 2: audio.setDefaultOutput(speaker); break;
                        default: audio.aggregateSinks(speaker); break;
                    }
                }
            });
        }
        while (calls < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The server is stopped only after 200 calls, when the threads are well under way, so that
        // the stop can catch a call at any step.
        running.stop();
        // Another 400 calls have to begin after the stop. If calls hung without a server, the loop
        // below would not end.
        const int atStop = calls;
        while (calls < atStop + 400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        done = true;
        // Joined inside the lambda because the threads use its local variables by reference.
        for (auto& t : threads) t.join();
        EXPECT_FALSE(audio.devices());
    };
    hammerWhileStopping(server);
    // Each round starts a new server, waits until the shared object has found it and takes it away
    // again, so reconnecting is tested as often as losing the connection.
    for (int round = 0; round < 3; ++round) {
        PulseServer again;
        ASSERT_TRUE(again.ok());
        ASSERT_TRUE(nvtest::runUntil([&] { return audio.devices().has_value(); }, std::chrono::seconds(10)));
        hammerWhileStopping(again);
    }
}

TEST_F(AudioSystemTest, CallsFailWithoutAServerAndWorkAgainWhenOneComesBack) {
    // Makes sure there is a working connection to lose.
    ASSERT_TRUE(audio.devices());
    server.stop();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(audio.devices());
    EXPECT_FALSE(audio.defaultOutput());
    // Any error code will do; the point is that the call reports a failure.
    EXPECT_LT(audio.setDefaultOutput(1), 0);
    // The limit covers the three failing calls together, so none may wait long for a server that
    // is not there.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));

    PulseServer second;
    ASSERT_TRUE(second.ok());
    // Polled, because the first calls may still fail while the connection is being made again.
    EXPECT_TRUE(nvtest::runUntil([&] { return audio.devices().has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(audio.outputDevices().size(), 3u);
}

// A test process that dies without cleaning up (a crash, or the test runner's time-out kill) takes
// its private sound server with it: no daemon outlives its test.
TEST(PulseServerFixture, TheDaemonEndsWithItsTestProcess) {
    // This branch runs only in the child, which the variable tells apart from the parent. It
    // starts a server, writes down its socket and kills itself with SIGKILL, which cannot be
    // caught, so no destructor gets to stop the daemon.
    if (const char* into = std::getenv("NV_ORPHAN_SOCKET_FILE")) {
        PulseServer server;
        // An empty path tells the parent that the child's server did not start; the check for an
        // empty socket then fails.
        nvtest::writeFile(into, server.ok() ? server.socketPath() : "");
        ::kill(::getpid(), SIGKILL);
    }
    nvtest::TempDir dir;
    const std::string file = dir.file("socket");
    // Not through a pipe: a daemon left behind would keep it open.
    ASSERT_TRUE(nvtest::runThisTest("PulseServerFixture.TheDaemonEndsWithItsTestProcess", "NV_ORPHAN_SOCKET_FILE", file,
                                    false));
    const std::string socket = nvtest::readFile(file);
    ASSERT_FALSE(socket.empty());
    // As long as pactl gets an answer on that socket, the daemon is still alive.
    auto answers = [&] { return Script::exec({"pactl", "--server=unix:" + socket, "info"}).succeeded(); };
    // The daemon may need a moment to notice that its test process died, so it gets up to five
    // seconds to end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answers() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked again after the loop, since running out of time does not say whether the daemon is
    // still there.
    const bool orphaned = answers();
    if (orphaned) Script::exec({"pactl", "--server=unix:" + socket, "exit"});  // don't leave it behind
    EXPECT_FALSE(orphaned);
}
