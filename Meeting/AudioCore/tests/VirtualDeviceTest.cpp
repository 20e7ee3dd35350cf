// The device layer and the virtual device on a private sound server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "AudioCore/AudioDevice.h"
#include "AudioCore/Driver.h"
#include "NvCommonLib/AtomicFile.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvMeetingKit/AudioEnv.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

using nvaudio::AudioSystem;
using nvaudio::Direction;
using nvtest::PulseServer;

namespace {

// Runs the device layer, the Driver class and its text parsers through their visible effects. The
// fixture tests each get a private sound server; they change it through pactl, by unloading
// modules or through Driver, and where the device layer hears of a change only later they wait
// with runUntil. A Recorder subscribed to an event family keeps what arrives, and the test
// searches it. Driver and AudioEnv are used through static calls and a shared instance, so a test
// sets the device id and the place it depends on itself. The DriverProperties tests need no server
// and compare parsed text with tables.
class Recorder final : public AudioEventSubscriber {
public:
    void eventReceiver(const AudioEvent& e) override {
        std::lock_guard lk(lock);
        // Sticky: one event delivered off the main thread leaves this false for good, whatever
        // arrives later.
        onMain = onMain && MainQueue::isMainThread();
        events.push_back(e);
    }
    // Searches everything received so far, so an event that came before the wait began still
    // counts. The predicate runs with the lock held and must not call back into this recorder, as
    // the mutex is not recursive.
    bool has(const std::function<bool(const AudioEvent&)>& pred) {
        std::lock_guard lk(lock);
        return std::any_of(events.begin(), events.end(), pred);
    }
    std::mutex lock;
    std::vector<AudioEvent> events;
    // Also true when nothing has arrived, so it proves something only after a wait has found at
    // least one event.
    bool onMain = true;
};

// Compares ids alone; a device whose name or other details differ still counts as listed.
bool listed(const std::vector<AudioDevice>& list, std::uint32_t id) {
    return std::any_of(list.begin(), list.end(), [&](const AudioDevice& d) { return d.id() == id; });
}

class VirtualDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs against a server
        // that did not start.
        ASSERT_TRUE(server.ok()) << server.log();
        virtualId = AudioSystem::shared().deviceByUid(Direction::Output, PulseServer::kVirtual)->id;
    }

    // The place is held by a shared instance and names this test's own temporary folder, so it
    // must not carry over into the next test.
    void TearDown() override { AudioEnv::getInstance().setPlace(std::nullopt); }

    // No drop-in installed (an empty place), and the server's own virtual sink taken away.
    void withoutDropInOrSink() {
        AudioEnv::getInstance().setPlace(AudioEnvPlace{place.path() + "/", "pulseaudio", ".pa", "true"});
        // The owning module has to be asked for while the device still exists; unloading that
        // module is what removes the sink.
        ASSERT_TRUE(server.unloadModule(AudioSystem::shared().deviceById(virtualId)->ownerModule));
        // The device layer learns of the unload through the server, so callers may count on the
        // sink being gone only after this wait.
        ASSERT_TRUE(nvtest::runUntil([&] { return !AudioDevice::lookup(virtualId); }));
    }

    // Members are constructed in this order and destroyed in reverse: the user folders are set up
    // before the server starts and stay until it has stopped.
    nvtest::ScopedUserDirs dirs;
    PulseServer server;
    nvtest::TempDir place;
    std::uint32_t virtualId = 0;
};

TEST_F(VirtualDeviceTest, DeviceListsDefaultsAndLookup) {
    const auto inputs = AudioDevice::allInputDevices();
    const auto outputs = AudioDevice::allOutputDevices();
    // The virtual device is an input (its monitor) and an output under one id; the speakers are outputs only.
    EXPECT_TRUE(listed(inputs, virtualId));
    EXPECT_TRUE(listed(outputs, virtualId));
    const auto speaker = AudioSystem::shared().deviceByUid(Direction::Output, PulseServer::kSpeaker)->id;
    EXPECT_FALSE(listed(inputs, speaker));
    // The lists come ordered by ascending id, whatever order the server reports its devices in.
    EXPECT_TRUE(std::is_sorted(inputs.begin(), inputs.end(), [](auto& a, auto& b) { return a.id() < b.id(); }));
    EXPECT_EQ(AudioDevice::allInputDevices().size(), inputs.size());

    const auto mic = AudioDevice::defaultInputDevice();
    ASSERT_TRUE(mic);
    EXPECT_TRUE(mic->isInputOnly());
    // Compared as an optional, so a device without a uid fails as a mismatch and is never
    // dereferenced.
    EXPECT_EQ(mic->uid(), std::optional<std::string>(PulseServer::kMicrophone));
    const auto virt = AudioDevice::lookup(virtualId);
    ASSERT_TRUE(virt);
    EXPECT_EQ(virt->name(), "Virtual Audio");
    EXPECT_FALSE(virt->isInputOnly());
    // Both 0, which stands for no device, and an id that was never given out yield an empty
    // result.
    EXPECT_FALSE(AudioDevice::lookup(0));
    EXPECT_FALSE(AudioDevice::lookup(987654));
    EXPECT_FALSE(AudioDevice::destoryAggregateDevice(*virt));  // not an aggregate
    EXPECT_TRUE(AudioDevice::lookup(virtualId));
}

TEST_F(VirtualDeviceTest, HardwareAndDeviceEventsArriveOnTheMainThread) {
    auto hardware = std::make_shared<Recorder>();
    // One recorder for each family, so that a wait on one cannot be met by an event of the other.
    auto device = std::make_shared<Recorder>();
    auto& center = AudioNotificationCenter::defaultCenter();
    center.subscribe(hardware, AudioEventFamily::hardware);
    center.subscribe(device, AudioEventFamily::device);

    // Not the default output yet.
    const auto speaker = AudioDevice::lookup(AudioSystem::shared().deviceByUid(Direction::Output, PulseServer::kHeadphones)->id);
    // If the headphones were the default already, setting them would change nothing and the wait
    // below would have no event to find.
    ASSERT_NE(AudioDevice::defaultOutputDevice(), speaker);
    ASSERT_TRUE(speaker->setAsDefaultOutputDevice());
    EXPECT_TRUE(nvtest::runUntil([&] {
        return hardware->has([&](const AudioEvent& e) {
            return e.hardwareKind == AudioHardwareEventKind::defaultOutputDeviceChanged && e.device && *e.device == *speaker;
        });
    }));
    // Muted from outside through pactl, so the event has to come from the server's own
    // notification and not from a setter in this process.
    ASSERT_TRUE(server.pactl({"set-sink-mute", PulseServer::kHeadphones, "1"}));
    EXPECT_TRUE(nvtest::runUntil([&] {
        return device->has([&](const AudioEvent& e) {
            return e.deviceKind == AudioDeviceEventKind::muteDidChange && e.device && *e.device == *speaker;
        });
    }));
    EXPECT_TRUE(hardware->onMain);
    EXPECT_TRUE(device->onMain);

    center.unsubscribe(*hardware, AudioEventFamily::hardware);
    center.unsubscribe(*device, AudioEventFamily::device);
}

TEST_F(VirtualDeviceTest, ShownAndHiddenWithTheirEvents) {
    // Without a known device every operation takes its branch for a missing device.
    EXPECT_FALSE(Driver::isShown());
    EXPECT_EQ(Driver::getVersion(), "");
    // With no id set, hiding must leave the server alone; the lookup after it shows that the sink
    // is still there.
    Driver::setShown(false);
    EXPECT_TRUE(AudioDevice::lookup(virtualId));

    auto events = std::make_shared<Recorder>();
    AudioNotificationCenter::defaultCenter().subscribe(events, AudioEventFamily::hardware);
    Driver::setVirtualDeviceId(virtualId);
    EXPECT_TRUE(Driver::isShown());

    // Hiding is complete when the call returns: the state and the device list are checked at once,
    // and only the event is waited for.
    Driver::setShown(false);
    EXPECT_FALSE(Driver::isShown());
    EXPECT_FALSE(Driver::virtualDevice());
    EXPECT_FALSE(listed(AudioDevice::allOutputDevices(), virtualId));
    EXPECT_TRUE(nvtest::runUntil([&] {
        return events->has([&](const AudioEvent& e) {
            return e.hardwareKind == AudioHardwareEventKind::deviceListChanged && listed(e.removedDevices, virtualId);
        });
    }));

    Driver::setShown(true);
    EXPECT_TRUE(Driver::isShown());
    const auto back = Driver::virtualDevice();
    ASSERT_TRUE(back);
    // The sink was removed and loaded anew, yet it keeps its id, so an id remembered from before
    // the hiding still finds it.
    EXPECT_EQ(back->id(), virtualId);
    EXPECT_EQ(back->name(), Driver::virtualAudioName);
    // The recorder still holds the event from the hiding, so the predicate looks at the added
    // devices, which that removal cannot satisfy.
    EXPECT_TRUE(nvtest::runUntil([&] {
        return events->has([&](const AudioEvent& e) {
            return e.hardwareKind == AudioHardwareEventKind::deviceListChanged && listed(e.addedDevices, virtualId);
        });
    }));
    Driver::setShown(true);  // shown already: stays
    EXPECT_TRUE(Driver::isShown());
    AudioNotificationCenter::defaultCenter().unsubscribe(*events, AudioEventFamily::hardware);
}

TEST_F(VirtualDeviceTest, VersionComesFromTheDropInAndIsKeptOnceRead) {
    nvtest::ScopedEnv resources("CANTORADESK_RESOURCES", place.path() + "/none");
    AudioEnv::getInstance().setPlace(AudioEnvPlace{place.path() + "/", "pulseaudio", ".pa", "true"});
    Driver::setVirtualDeviceId(virtualId);
    const std::string path = AudioEnv::getInstance().installedPath();

    EXPECT_EQ(Driver::getVersion(), "");  // no drop-in yet: read again next time
    nvtest::writeFile(path, "# CantoraDesk\n# version: 2.1.0\nload-module module-null-sink\n");
    EXPECT_EQ(Driver::getVersion(), "2.1.0");
    // The file now says 3.0.0 while the answer stays 2.1.0: a version once found is kept, whereas
    // the empty answer before it was not.
    nvtest::writeFile(path, "# version: 3.0.0\n");
    EXPECT_EQ(Driver::getVersion(), "2.1.0");
}

// Another launch hid the device on the same sound server: this process, which never saw it, shows
// it again under the installed drop-in's name and description, and can hide it afterwards.
TEST_F(VirtualDeviceTest, ShownByAProcessThatNeverSawIt) {
    withoutDropInOrSink();
    // Makes Driver forget the device, as in a freshly started process; from here it can only go by
    // the drop-in or the state folder.
    Driver::setVirtualDeviceId(0);

    Driver::setShown(true);  // no drop-in installed: nothing to show
    EXPECT_FALSE(Driver::isShown());
    EXPECT_FALSE(Driver::isInstalled());

    // The shipped drop-in is copied as it is. If it cannot be read, value() throws and gtest
    // reports the test as failed.
    nvtest::writeFile(AudioEnv::getInstance().installedPath(),
                      nvfile::readWholeFile(std::string(NV_DROP_IN_DIR) + "/pulseaudio/NuvoroAudioDevice.driver.pa").value());
    // Being installed depends on the file alone; the sink appears only with the setShown call that
    // follows.
    EXPECT_TRUE(Driver::isInstalled());
    Driver::setShown(true);
    ASSERT_TRUE(Driver::isShown());
    const auto shown = Driver::virtualDevice();
    EXPECT_EQ(shown->uid(), std::optional<std::string>(PulseServer::kVirtual));
    EXPECT_EQ(shown->name(), Driver::virtualAudioName);
    EXPECT_EQ(shown->id(), virtualId);  // the device layer's id of that sink

    Driver::setShown(false);
    EXPECT_FALSE(Driver::isShown());
    // Asks the device layer and not Driver, to show that the sink itself is gone and not merely
    // marked as hidden.
    EXPECT_FALSE(AudioSystem::shared().deviceByUid(Direction::Output, PulseServer::kVirtual));
}

// The user's own sink (loaded by pactl, no drop-in installed): hiding keeps its arguments in the
// state folder, and a process that never saw it shows it again as the user had it.
TEST_F(VirtualDeviceTest, TheUsersOwnSinkIsHiddenOnlyWhenItCanBeShownAgain) {
    withoutDropInOrSink();
    auto& audio = AudioSystem::shared();
    // Splits the arguments at whitespace, one pactl word each, and pactl joins them again with
    // single spaces. So 'Virtual Audio' travels as two words and arrives whole. The wait relies on
    // a sink of the same name getting virtualId back.
    const auto userSink = [&](const std::string& args) {
        std::vector<std::string> words = {"load-module", "module-null-sink"};
        std::istringstream in(args);
        for (std::string w; in >> w;) words.push_back(w);
        return server.pactl(words).has_value() && nvtest::runUntil([&] { return AudioDevice::lookup(virtualId).has_value(); });
    };
    // Reads the arguments back from the server and parses them, so that two ways of quoting the
    // same values compare equal. Empty when the sink has no module or its arguments do not parse.
    const auto moduleArguments = [&] {
        const auto m = audio.moduleOf(virtualId);
        return m ? Driver::sinkArgumentsOf(m->argument) : std::nullopt;
    };
    const Driver::SinkArguments users{PulseServer::kVirtual,
                                      {{"device.description", "Virtual Audio"}, {"device.icon_name", "audio-card"}}};

    // A sink that could not be loaded again as it is stays, and nothing is kept.
    ASSERT_TRUE(userSink(std::string("sink_name=") + PulseServer::kVirtual + " rate=44100 " +
                         "sink_properties=device.description=Virtual_Audio"));
    Driver::setVirtualDeviceId(virtualId);
    // SinkArguments has no room for rate=44100, so the sink would come back changed; the request
    // to hide it is refused.
    Driver::setShown(false);
    EXPECT_TRUE(Driver::isShown());
    EXPECT_FALSE(std::filesystem::exists(Driver::hiddenSinkPath()));
    // Driver refused to hide this sink, so the test unloads it directly. The module index is asked
    // for afresh because the sink was loaded again since the fixture looked it up.
    ASSERT_TRUE(server.unloadModule(audio.moduleOf(virtualId)->index));
    ASSERT_TRUE(nvtest::runUntil([&] { return !AudioDevice::lookup(virtualId); }));

    // The state folder cannot be written: the sink stays.
    ASSERT_TRUE(userSink(std::string("sink_name=") + PulseServer::kVirtual +
                         " sink_properties=\"device.description='Virtual Audio' device.icon_name=audio-card\""));
    ASSERT_EQ(moduleArguments(), users);
    {
        // The state home points below a path that is an ordinary file, so no folder can be made
        // there and keeping the arguments fails. The variable is restored at the end of this
        // block.
        nvtest::ScopedEnv state("XDG_STATE_HOME", place.path() + "/a-file");
        nvtest::writeFile(place.path() + "/a-file", "");
        Driver::setShown(false);
        EXPECT_TRUE(Driver::isShown());
    }

    // The same call as in the block above; only the writable state folder makes the difference.
    Driver::setShown(false);
    EXPECT_FALSE(Driver::isShown());
    EXPECT_FALSE(audio.deviceByUid(Direction::Output, PulseServer::kVirtual));
    EXPECT_EQ(nvtest::readFile(Driver::hiddenSinkPath()), users.text() + "\n");
    // A kept sink is enough for showing it again, even though no drop-in is installed.
    EXPECT_TRUE(Driver::canBeShown());
    EXPECT_FALSE(Driver::isInstalled());
    // Masked to the permission bits, the mode must be exactly 0600: the owner reads and writes,
    // nobody else has access.
    EXPECT_EQ(std::filesystem::status(Driver::hiddenSinkPath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Another launch: it knows nothing of the device but what the state folder keeps.
    Driver::setVirtualDeviceId(0);
    Driver::setShown(true);
    ASSERT_TRUE(Driver::isShown());
    EXPECT_EQ(Driver::virtualDevice()->id(), virtualId);
    EXPECT_EQ(Driver::virtualDevice()->name(), "Virtual Audio");
    // The icon name has to survive as well, which shows that the sink was rebuilt from the kept
    // arguments and not from defaults.
    EXPECT_EQ(moduleArguments(), users);
    EXPECT_FALSE(std::filesystem::exists(Driver::hiddenSinkPath())) << "shown: nothing is hidden any more";
}

// What the state folder holds is read as untrusted: only the exact form this program writes is
// loaded, never other modules or arguments.
TEST_F(VirtualDeviceTest, TheKeptSinkIsLoadedOnlyInTheFormThisProgramWrites) {
    withoutDropInOrSink();
    auto& audio = AudioSystem::shared();
    // The cases write the kept file directly, so its folder has to exist first.
    ASSERT_TRUE(FileUtils::createStateDir());
    const std::string good = Driver::SinkArguments{"kept", {{"device.description", "Virtual Audio"}}}.text();
    // Taken with the virtual sink already gone; each case must end with this same count.
    const auto outputs = audio.outputDevices().size();
    const struct {
        std::string content;
        // Stricter than sinkArgumentsOf, which accepts the unquoted description=Desk: here the
        // content must equal what text() writes, with or without one final newline. Content with a
        // second line is refused whole; its valid first line is not loaded either.
        bool loaded;
    } cases[] = {
        {good + "\n", true},
        {good, true},
        {"sink_name=kept sink_properties=device.description=Desk\n", false},  // not as written here
        {good + " file=/tmp/x\n", false},
        {good + "\nload-module module-native-protocol-tcp\n", false},
        {"sink_name=kept;pactl\n", false},
        {"sink_name=kept sink_properties='device.description=\"a\\\" b\"'\n", false},
        {std::string(5000, 'x'), false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Written anew for each case, because showing a kept sink deletes the file.
        nvtest::writeFile(Driver::hiddenSinkPath(), c.content);
        Driver::setVirtualDeviceId(0);
        Driver::setShown(true);
        const auto kept = audio.deviceByUid(Direction::Output, "kept");
        EXPECT_EQ(kept.has_value(), c.loaded) << c.content;
        if (kept) {
            // Without this the sink would still be found in the next case and would raise the
            // output count.
            ASSERT_TRUE(server.unloadModule(audio.moduleOf(kept->id)->index));
        }
        EXPECT_EQ(audio.outputDevices().size(), outputs) << c.content;  // nothing else was loaded
    }
}

TEST(DriverProperties, SinkArgumentsThatCanBeLoadedAgain) {
    using Args = Driver::SinkArguments;
    const struct {
        std::string text;
        // Empty means the text is refused. That differs from a sink with an empty property list,
        // which is what sink_name=vd alone gives.
        std::optional<Args> sink;
    } cases[] = {
        {"sink_name=NuvoroAudioDevice sink_properties='device.description=\"Virtual Audio\"'",
         Args{"NuvoroAudioDevice", {{"device.description", "Virtual Audio"}}}},
        {"sink_name=vd sink_properties=device.description=Desk", Args{"vd", {{"device.description", "Desk"}}}},
        {"  sink_name=vd\tsink_properties=\"device.description='虚拟 Audio' device.icon_name=audio-card\" ",
         Args{"vd", {{"device.description", "虚拟 Audio"}, {"device.icon_name", "audio-card"}}}},
        {"sink_name=vd", Args{"vd", {}}},
        {"sink_name='vd'", Args{"vd", {}}},
        {"", std::nullopt},
        {"sink_properties=device.description=Desk", std::nullopt},  // no name
        {"sink_name=vd rate=48000", std::nullopt},                   // an argument this program never writes
        {"sink_name=vd sink_name=other", std::nullopt},
        {"sink_name=vd;rm", std::nullopt},
        {"sink_name=vd\nload-module module-pipe-source", std::nullopt},
        {"sink_name=vd sink_properties='device.description=\"a\\\"b\"'", std::nullopt},  // a backslash
        {"sink_name=vd sink_properties='device.description=\"Virtual Audio\"", std::nullopt},  // not closed
        {"sink_name=vd sink_properties='a=b'x", std::nullopt},
        {"sink_name=vd sink_properties=device.description=\"Virtual", std::nullopt},
        {"sink_name=vd sink_properties='device.description='", std::nullopt},
        {"sink_name=vd sink_properties='x=1 x=2'", std::nullopt},
        {"sink_name=vd sink_properties='device.description=\"Virtual Audio\" stray'", std::nullopt},
        {"sink_name=vd sink_properties='device.description=\"a\x01\"'", std::nullopt},
        {"sink_name=vd sink_properties='bad\\key=1'", std::nullopt},
        {"sink_name=" + std::string(5000, 'v'), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto sink = Driver::sinkArgumentsOf(c.text);
        EXPECT_EQ(sink, c.sink) << c.text;
        if (sink) {
            // The text itself may change on the way, as description=Desk is written back with
            // quotes; the parsed values must not.
            EXPECT_EQ(Driver::sinkArgumentsOf(sink->text()), sink) << "written and read again: " << c.text;
        }
    }
    const Args written{"vd", {{"device.description", "Virtual Audio"}}};
    // The exact spelling matters: the kept file is accepted only in this form, so a change to
    // text() also changes which files can be loaded.
    EXPECT_EQ(written.text(), "sink_name=vd sink_properties='device.description=\"Virtual Audio\"'");
}

TEST(DriverProperties, TheSinkOfADropIn) {
    using Sink = Driver::SinkOfDropIn;
    // An unreadable file becomes empty text, which holds no sink, so its row fails as an ordinary
    // mismatch instead of throwing.
    const auto shipped = [](const std::string& name) {
        return nvfile::readWholeFile(std::string(NV_DROP_IN_DIR) + "/" + name).value_or("");
    };
    const struct {
        std::string text;
        // The second value is the description, with "Virtual Audio" filled in when the drop-in
        // gives none. Commented lines are passed over, and a null sink without a usable name gives
        // no sink at all.
        std::optional<Sink> sink;
    } cases[] = {
        {shipped("pulseaudio/NuvoroAudioDevice.driver.pa"), Sink{"NuvoroAudioDevice", "Virtual Audio"}},
        {shipped("pipewire/NuvoroAudioDevice.driver.conf"), Sink{"NuvoroAudioDevice", "Virtual Audio"}},
        {"load-module module-null-sink sink_name=vd sink_properties=device.description=Desk\n", Sink{"vd", "Desk"}},
        {"load-module module-null-sink sink_name=vd\n", Sink{"vd", "Virtual Audio"}},
        {"# load-module module-null-sink sink_name=old\nload-module module-null-sink sink_name=new\n",
         Sink{"new", "Virtual Audio"}},
        {"load-module module-null-sink\n", std::nullopt},
        {"load-module module-null-sink sink_name=;rm\n", std::nullopt},
        {"load-module module-sine-source source_name=x\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Driver::sinkOfDropIn(c.text), c.sink) << c.text;
}

TEST(DriverProperties, SelectorsAndDropInVersions) {
    const auto& p = EQMDeviceCustom::properties();
    // Each selector packs four ASCII characters with the first in the highest byte: v 0x76, r
    // 0x72, s 0x73, n 0x6E give 0x7672736E.
    EXPECT_EQ(p.version, 0x7672736Eu);  // 'vrsn'
    EXPECT_EQ(p.shown, 0x7368776Eu);    // 'shwn'
    EXPECT_EQ(p.latency, 0x636C7463u);  // 'cltc'
    EXPECT_EQ(p.name, 0x736E616Du);     // 'snam'
    EXPECT_EQ(selectorToText(p.name), "snam");
    // Text that is not four characters long cannot fill a selector and gives 0.
    EXPECT_EQ(selectorFromText("ab"), 0u);
    EXPECT_EQ(EQMDeviceCustom::addresses().shown.mScope, 0x676C6F62u);

    const struct {
        const char* text;
        // The version line may stand anywhere in the text, and blanks and a carriage return around
        // the value are dropped: "  2.3 \r" gives 2.3. A line with no value, or without the space
        // after the hash, counts as no version.
        std::optional<std::string> version;
    } cases[] = {
        {"# version: 1.0.0\n", "1.0.0"},
        {"load-module x\n# version:   2.3 \r\n", "2.3"},
        {"# version:\n", std::nullopt},
        {"load-module module-null-sink\n", std::nullopt},
        {"#version: 1\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Driver::versionOfDropIn(c.text), c.version) << c.text;
}

}  // namespace
