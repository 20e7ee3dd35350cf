// The audio device event hub: which notification fills which channel, the one-time subscription,
// listener lifetimes, and real device changes of a private sound server reaching the channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Engine/AudioDeviceEvents.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

using nvtest::PulseServer;

namespace {

// Exercises the process-wide hub from two sides. Some tests post hand-built AudioEvent values to
// the default notification center and check the listeners' counters on the next line, so they
// count on delivery being finished when post returns. Others load and unload modules on the
// fixture's PulseServer and poll until the change arrives. Hub state outlives a single test, so
// each starts without listeners only because the fixture removes them afterwards. A device-list
// listener alone does not subscribe the hub, which is why the tests of that channel also call
// addListener.
AudioDevice device(std::uint32_t id, const std::string& name) {
    nvaudio::Device d;
    d.id = id;
    // The uid follows from the id, so two separate calls such as device(7, "X") describe the same
    // device ("dev7"). The per-device listeners below depend on that, as the device they register
    // and the one posted are different objects.
    d.uid = "dev" + std::to_string(id);
    d.name = name;
    d.direction = nvaudio::Direction::Output;
    return AudioDevice(d);
}

// Leaves the channel and direction of the event at their defaults; a case that needs them sets
// them on the result.
AudioEvent deviceEvent(AudioDeviceEventKind kind, const AudioDevice& d) {
    AudioEvent e;
    e.family = AudioEventFamily::device;
    e.deviceKind = kind;
    e.device = d;
    return e;
}

// The device is optional because a hardware event can come without one: pass std::nullopt for a
// list change or for a default device that is missing.
AudioEvent hardwareEvent(AudioHardwareEventKind kind, std::optional<AudioDevice> d) {
    AudioEvent e;
    e.family = AudioEventFamily::hardware;
    e.hardwareKind = kind;
    e.device = std::move(d);
    return e;
}

void post(const AudioEvent& e) { AudioNotificationCenter::defaultCenter().post(e); }

// Bounds the cast in listenEverywhere, which covers the values 0 to 15. A channel type numbered 16
// or higher would have no listener there, and a stray delivery to it would go unnoticed, so raise
// this along with the enum.
constexpr int kTypes = 16;

class AudioDeviceEventsTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(server.ok()) << server.log(); }
    // The hub is the process's: its listeners refer to this test, so they go with it.
    void TearDown() override { AudioDeviceEvents::removeAllListeners(); }

    // A listener on every channel, counting the ids it receives per type.
    void listenEverywhere() {
        for (int t = 0; t < kTypes; ++t) {
            // The returned handle is dropped, so the listener lives only because of the true
            // argument. The type is captured by value, since t changes with each round and is gone
            // when events arrive.
            AudioDeviceEvents::addListener(static_cast<AudioDeviceEventType>(t), true, [this, t](const AudioDevice& d) {
                received[static_cast<AudioDeviceEventType>(t)].push_back(d.id());
            });
        }
    }

    // Declared before the server, so it is constructed first and destroyed last: the server lives
    // entirely inside these directories.
    nvtest::ScopedUserDirs dirs;
    PulseServer server;
    // A key appears only when its channel delivers something, so comparing whole maps catches a
    // missing delivery and one on a wrong channel alike.
    std::map<AudioDeviceEventType, std::vector<std::uint32_t>> received;
};

TEST_F(AudioDeviceEventsTest, EachNotificationReachesItsOwnChannelOnce) {
    listenEverywhere();
    const AudioDevice d = device(42, "Mic");
    struct Case {
        AudioEvent event;
        std::optional<AudioDeviceEventType> channel;  // none: nothing is emitted
    };
    auto volume = deviceEvent(AudioDeviceEventKind::volumeDidChange, d);
    volume.channel = 2;  // one channel of the device: the listener gets the device only
    volume.direction = AudioDirection::recording;
    // The cases with std::nullopt check silence for different reasons: a data source change is
    // dropped although it carries a device, and a default input change is dropped because it
    // carries none.
    const std::vector<Case> cases = {
        {deviceEvent(AudioDeviceEventKind::isJackConnectedDidChange, d), AudioDeviceEventType::isJackConnectedChanged},
        {deviceEvent(AudioDeviceEventKind::isRunningSomewhereDidChange, d), AudioDeviceEventType::isRunningSomewhereChanged},
        {volume, AudioDeviceEventType::volumeChanged},
        {deviceEvent(AudioDeviceEventKind::muteDidChange, d), AudioDeviceEventType::muteChanged},
        {deviceEvent(AudioDeviceEventKind::nominalSampleRateDidChange, d), AudioDeviceEventType::nominalSampleRateChanged},
        {deviceEvent(AudioDeviceEventKind::availableNominalSampleRatesDidChange, d),
         AudioDeviceEventType::availableNominalSampleRatesChanged},
        {deviceEvent(AudioDeviceEventKind::clockSourceDidChange, d), AudioDeviceEventType::clockSourceChanged},
        {deviceEvent(AudioDeviceEventKind::nameDidChange, d), AudioDeviceEventType::nameChanged},
        {deviceEvent(AudioDeviceEventKind::listDidChange, d), AudioDeviceEventType::listChanged},
        {deviceEvent(AudioDeviceEventKind::isRunningDidChange, d), AudioDeviceEventType::isRunningChanged},
        {deviceEvent(AudioDeviceEventKind::preferredChannelsForStereoDidChange, d),
         AudioDeviceEventType::preferredChannelsForStereoChanged},
        {deviceEvent(AudioDeviceEventKind::hogModeDidChange, d), AudioDeviceEventType::hogModeChanged},
        {deviceEvent(AudioDeviceEventKind::dataSourceDidChange, d), std::nullopt},
        {hardwareEvent(AudioHardwareEventKind::defaultOutputDeviceChanged, d), AudioDeviceEventType::outputChanged},
        {hardwareEvent(AudioHardwareEventKind::defaultInputDeviceChanged, d), AudioDeviceEventType::inputChanged},
        {hardwareEvent(AudioHardwareEventKind::defaultSystemOutputDeviceChanged, d),
         AudioDeviceEventType::systemDeviceChanged},
        {hardwareEvent(AudioHardwareEventKind::defaultInputDeviceChanged, std::nullopt), std::nullopt},
        {hardwareEvent(AudioHardwareEventKind::deviceListChanged, std::nullopt), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        received.clear();
        post(cases[i].event);
        std::map<AudioDeviceEventType, std::vector<std::uint32_t>> expected;
        // Exactly one id is expected, so a notification delivered twice would give {42, 42} and
        // fail.
        if (cases[i].channel) expected[*cases[i].channel] = {42};
        EXPECT_EQ(received, expected) << "case " << i;
    }
}

TEST_F(AudioDeviceEventsTest, DeviceListChannelCarriesBothListsAndDropsEmptyOnes) {
    std::vector<ListChangedDevices> lists;
    // The callback is empty on purpose: this call is here to subscribe the hub, without which the
    // list listener would hear nothing.
    AudioDeviceEvents::addListener(AudioDeviceEventType::outputChanged, true, [](const AudioDevice&) {});
    AudioDeviceEvents::addDeviceListListener([&](const ListChangedDevices& l) { lists.push_back(l); });

    AudioEvent e = hardwareEvent(AudioHardwareEventKind::deviceListChanged, std::nullopt);
    post(e);  // nothing added, nothing removed
    EXPECT_TRUE(lists.empty());
    // The same event is posted again with its lists filled, so the lists are the only difference
    // between the silent post and the delivered one.
    e.addedDevices = {device(1, "A"), device(2, "B")};
    e.removedDevices = {device(3, "C")};
    post(e);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].added.size(), 2u);
    ASSERT_EQ(lists[0].removed.size(), 1u);
    EXPECT_EQ(lists[0].removed[0].name(), "C");
}

TEST_F(AudioDeviceEventsTest, DeviceListListenerHearsNothingBeforeTheHubSubscribes) {
    int lists = 0;
    AudioDeviceEvents::addDeviceListListener([&](const ListChangedDevices&) { ++lists; });
    EXPECT_FALSE(AudioDeviceEvents::shared().isSubscribed());
    ASSERT_TRUE(server.loadModule("module-null-sink", "sink_name=early sink_properties=device.description=Early"));
    // Silence cannot be polled for, so the test gives a wrong delivery a fixed time to show up
    // before checking the count.
    nvtest::spinFor(std::chrono::milliseconds(300));
    EXPECT_EQ(lists, 0);

    AudioDeviceEvents::addListener(AudioDeviceEventType::inputChanged, true, [](const AudioDevice&) {});
    EXPECT_TRUE(AudioDeviceEvents::shared().isSubscribed());
    ASSERT_TRUE(server.loadModule("module-null-sink", "sink_name=late sink_properties=device.description=Late"));
    // Asks for at least one report instead of an exact number, as the server's changes arrive in
    // their own time.
    EXPECT_TRUE(nvtest::runUntil([&] { return lists > 0; }));
}

TEST_F(AudioDeviceEventsTest, ListenerLifetimesAndOneSubscription) {
    int kept = 0, held = 0, dropped = 0, once = 0, onceForDevice = 0, forDevice = 0;
    AudioDeviceEvents::addListener(AudioDeviceEventType::nameChanged, true, [&](const AudioDevice&) { ++kept; });
    // A second addListener does not subscribe the hub again: still one delivery per notification.
    auto heldHandle =
        AudioDeviceEvents::addListener(AudioDeviceEventType::nameChanged, false, [&](const AudioDevice&) { ++held; });
    // Not kept by the hub and its handle is discarded at once, so this listener is gone before the
    // first post and its count stays 0.
    AudioDeviceEvents::addListener(AudioDeviceEventType::nameChanged, false, [&](const AudioDevice&) { ++dropped; });
    AudioDeviceEvents::addOnceListener(AudioDeviceEventType::nameChanged, [&](const AudioDevice&) { ++once; });
    AudioDeviceEvents::addOnceListener(AudioDeviceEventType::nameChanged, device(7, "X"), [&] { ++onceForDevice; });
    AudioDeviceEvents::addListener(AudioDeviceEventType::nameChanged, device(7, "X"), true, [&] { ++forDevice; });

    // The order matters: device 5 comes first to use up the plain once-listener and to show that
    // the one bound to device 7 survives a foreign event. The second event of device 7 then shows
    // that it does not fire twice.
    post(deviceEvent(AudioDeviceEventKind::nameDidChange, device(5, "Other")));
    post(deviceEvent(AudioDeviceEventKind::nameDidChange, device(7, "X")));
    post(deviceEvent(AudioDeviceEventKind::nameDidChange, device(7, "X")));

    EXPECT_EQ(kept, 3);
    EXPECT_EQ(held, 3);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(once, 1);           // the first event, whatever its device
    EXPECT_EQ(onceForDevice, 1);  // re-armed by device 5, fired by the first event of device 7
    EXPECT_EQ(forDevice, 2);

    // Silences this listener through its handle while the others stay active: the fourth post
    // raises kept to 4 and leaves held at 3.
    heldHandle->setListening(false);
    post(deviceEvent(AudioDeviceEventKind::nameDidChange, device(7, "X")));
    EXPECT_EQ(held, 3);
    EXPECT_EQ(kept, 4);

    AudioDeviceEvents::removeAllListeners();
    EXPECT_FALSE(AudioDeviceEvents::shared().isSubscribed());
    AudioDeviceEvents::resumeListeners();  // nothing kept any more
    post(deviceEvent(AudioDeviceEventKind::nameDidChange, device(7, "X")));
    EXPECT_EQ(kept, 4);
}

TEST_F(AudioDeviceEventsTest, RecreatedChannelsDropTheirListeners) {
    int volume = 0, mute = 0;
    AudioDeviceEvents::addListener(AudioDeviceEventType::volumeChanged, true, [&](const AudioDevice&) { ++volume; });
    AudioDeviceEvents::addListener(AudioDeviceEventType::muteChanged, true, [&](const AudioDevice&) { ++mute; });
    // Both types are passed, but only the volume channel is replaced. The mute listener still
    // firing also shows that the hub stayed subscribed, so the zero for volume comes from the new
    // channel and not from a lost subscription.
    AudioDeviceEvents::recreateEvents({AudioDeviceEventType::volumeChanged, AudioDeviceEventType::muteChanged});
    post(deviceEvent(AudioDeviceEventKind::volumeDidChange, device(1, "A")));
    post(deviceEvent(AudioDeviceEventKind::muteDidChange, device(1, "A")));
    EXPECT_EQ(volume, 0);  // a new channel
    EXPECT_EQ(mute, 1);    // cannot be recreated
}

// The sound server's own changes: a device plugged in and pulled, and a new default output.
TEST_F(AudioDeviceEventsTest, SoundServerChangesReachTheChannels) {
    std::vector<ListChangedDevices> lists;
    std::vector<std::string> outputs;
    AudioDeviceEvents::addListener(AudioDeviceEventType::outputChanged, true,
                                   [&](const AudioDevice& d) { outputs.push_back(d.name()); });
    AudioDeviceEvents::addDeviceListListener([&](const ListChangedDevices& l) { lists.push_back(l); });

    // The two names serve different steps: "usbspk" is what pactl uses to select the sink, while
    // "Plugged" is the device name the listeners see.
    const auto module = server.loadModule("module-null-sink", "sink_name=usbspk sink_properties=device.description=Plugged");
    ASSERT_TRUE(module);
    // The change of this test's device (an earlier test's server may still be reporting its own end).
    const auto names = [](const std::vector<AudioDevice>& devices) {
        std::vector<std::string> out;
        for (const AudioDevice& d : devices) out.push_back(d.name());
        return out;
    };
    // Searches every report received so far, since the device may come in any of them, among
    // reports about other devices.
    const auto listed = [&](bool added) {
        for (const ListChangedDevices& l : lists) {
            const auto n = names(added ? l.added : l.removed);
            if (std::find(n.begin(), n.end(), "Plugged") != n.end()) return true;
        }
        return false;
    };
    ASSERT_TRUE(nvtest::runUntil([&] { return listed(true); }));

    ASSERT_TRUE(server.pactl({"set-default-sink", "usbspk"}));
    // Only the latest output counts, so reports of other defaults before it do no harm; the empty
    // check has to come first because back() on an empty vector is undefined.
    ASSERT_TRUE(nvtest::runUntil([&] { return !outputs.empty() && outputs.back() == "Plugged"; }));

    // Cleared before the unload, so that the removal found below can only come from a report
    // received after this point.
    lists.clear();
    ASSERT_TRUE(server.unloadModule(*module));
    ASSERT_TRUE(nvtest::runUntil([&] { return listed(false); }));
}

}  // namespace
