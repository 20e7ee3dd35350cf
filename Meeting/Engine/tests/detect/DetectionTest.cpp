// The device check over scripted device sets on a private sound server: which input is the meeting
// microphone, which output the device's speaker, the camera from the USB registry, the Bluetooth
// name, the engine's state and what becomes of aggregates left over or broken.
#include <gtest/gtest.h>

#include "AudioCore/Driver.h"
#include "DetectTestSupport.h"
#include "FakeUsbRegistry.h"

using nvaudio::AudioSystem;
using nvaudio::Direction;
using nvtest::PulseServer;

namespace {

struct Dev {
    std::string uid;
    std::string description;
    bool mic = true;
    bool speaker = true;
};

struct DetectionCase {
    std::string title;
    std::string supportList;  // JSON; empty: no list
    std::vector<Dev> devices;
    std::vector<UsbDeviceRecord> usb;
    std::optional<std::string> bluetoothName;
    // Expected.
    std::string mic;
    std::string speaker;
    DEVICE_STATE state;
    std::string cameraName;
};

class DetectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.log();
        CPPWrapper::setRegistry(usb);
    }
    void TearDown() override { CPPWrapper::setRegistry(nullptr); }

    std::optional<AudioDevice> output(const std::string& name) {
        for (const auto& d : AudioDevice::allOutputDevices()) {
            if (d.name() == name) return d;
        }
        return std::nullopt;
    }
    std::size_t outputsNamed(const std::string& name) {
        std::size_t n = 0;
        for (const auto& d : AudioDevice::allOutputDevices()) n += d.name() == name;
        return n;
    }
    // An aggregate of the engine's name over the given sinks, as a run of the engine leaves it.
    std::optional<std::uint32_t> aggregate(const std::string& name, const std::string& uid,
                                           const std::vector<std::string>& sinks) {
        auto d = AudioSystem::shared().createAggregate(name, uid, sinks);
        return d ? std::optional(d->id) : std::nullopt;
    }

    nvtest::ScopedUserDirs dirs;
    PulseServer server;
    std::shared_ptr<FakeUsbRegistry> usb = std::make_shared<FakeUsbRegistry>();
    std::shared_ptr<KitDouble> kit = std::make_shared<KitDouble>();
};

const char* stateText(DEVICE_STATE s) {
    return s == DEVICE_STATE::CONNECTED ? "CONNECTED" : s == DEVICE_STATE::DISCONNECTED ? "DISCONNECTED" : "NONE";
}

TEST_F(DetectionTest, DeviceSets) {
    const std::string m1 = R"([{"usbName":"Cantora M1","deviceModel":"M1"}])";
    const std::string withCamera =
        R"([{"aliasName":"Osprey","usbName":"Cam X","deviceModel":"C1"},{"usbName":"Cantora M1","deviceModel":"M1"}])";
    const std::string usbCamera =
        R"([{"aliasName":"Osprey","usbName":"","usbPid":"2049","usbVid":"11902","deviceModel":"C2"}])";
    const std::string btAlias = R"([{"aliasName":"BT","usbName":"Mic","deviceModel":"B1"}])";
    const std::string otherAlias = R"([{"aliasName":"X","usbName":"Mic","deviceModel":"B1"}])";
    const std::string bluetooth = R"([{"aliasName":"BT","usbName":"Cantora","deviceModel":"B2"}])";
    const auto camera = usbRecord(0x2E7E, 0x0801, 0x01200000, "Conference Cam");

    const std::vector<DetectionCase> cases = {
        {"supported microphone and speaker", m1, {{"m1", "Cantora M1"}}, {}, {}, "Cantora M1", "Cantora M1",
         DEVICE_STATE::CONNECTED, ""},
        {"no supported-device list", "", {{"m1", "Cantora M1"}}, {}, {}, "-", "-", DEVICE_STATE::DISCONNECTED, ""},
        {"no supported device", m1, {{"other", "Other Headset"}}, {}, {}, "-", "-", DEVICE_STATE::DISCONNECTED, ""},
        {"microphone without speaker", m1, {{"m1", "Cantora M1", true, false}}, {}, {}, "Cantora M1", "-",
         DEVICE_STATE::DISCONNECTED, ""},
        // The microphone that is no camera's wins; among the speakers the last supported one does.
        {"a camera's microphone loses to another, whatever the order", withCamera,
         {{"m1", "Cantora M1"}, {"camx", "Cam X"}}, {}, {}, "Cantora M1", "Cam X", DEVICE_STATE::CONNECTED, ""},
        {"the other order", withCamera, {{"camy", "Cam X"}, {"m0", "Cantora M1"}}, {}, {}, "Cantora M1",
         "Cantora M1", DEVICE_STATE::CONNECTED, ""},
        {"the camera's microphone alone", withCamera, {{"camx", "Cam X"}}, {}, {}, "Cam X", "Cam X",
         DEVICE_STATE::CONNECTED, ""},
        {"two supported microphones: the later one", R"([{"usbName":"Cantora M1"},{"usbName":"Cantora M2"}])",
         {{"m1", "Cantora M1"}, {"m2", "Cantora M2"}}, {}, {}, "Cantora M2", "Cantora M2", DEVICE_STATE::CONNECTED,
         ""},
        {"camera present in the USB registry", usbCamera, {{"cam", "Conference Cam"}}, {camera}, {},
         "Conference Cam", "Conference Cam", DEVICE_STATE::CONNECTED, "Conference Cam"},
        {"camera absent from the USB registry", usbCamera, {{"cam", "Conference Cam"}}, {}, {}, "-", "-",
         DEVICE_STATE::DISCONNECTED, ""},
        {"Bluetooth record: the name begins with the USB name", btAlias, {{"mic2a", "Mic-2A"}}, {}, {}, "Mic-2A",
         "Mic-2A", DEVICE_STATE::CONNECTED, ""},
        {"other record: only the exact name", otherAlias, {{"mic2a", "Mic-2A"}}, {}, {}, "-", "-",
         DEVICE_STATE::DISCONNECTED, ""},
        {"a Bluetooth name recorded: its device is microphone and speaker", bluetooth,
         {{"cbt", "Cantora BT"}, {"cusb", "Cantora USB"}}, {}, "Cantora BT", "Cantora BT", "Cantora BT",
         DEVICE_STATE::CONNECTED, ""},
    };
    for (const DetectionCase& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case starts from no stored supported-device list: the engine keeps the list it is given.
        nvtest::ScopedUserDirs caseDirs;
        usb->setDevices(c.usb);
        std::vector<std::unique_ptr<PluggedDevice>> plugged;
        for (const Dev& d : c.devices) {
            plugged.push_back(std::make_unique<PluggedDevice>(server, d.uid, d.description, d.mic, d.speaker));
            ASSERT_TRUE(plugged.back()->ok()) << server.log();
        }
        auto engine = makeEngine(kit);
        if (!c.supportList.empty()) engine->setSupportDeviceArray(supportDeviceListFromJson(c.supportList));
        // The virtual device was hidden by the case before: a meeting would show it again.
        if (!Driver::isShown() && Driver::virtualDeviceId() != 0) Driver::setShown(true);
        engine->checkDevice();
        if (c.bluetoothName) engine->btConnected(*c.bluetoothName);

        const auto f = NvMeetingManagerTestAccess::fields(*engine);
        EXPECT_EQ(nameOf(f.mic), c.mic);
        EXPECT_EQ(nameOf(f.speaker), c.speaker);
        EXPECT_STREQ(stateText(f.state), stateText(c.state));
        EXPECT_EQ(f.camera.name, c.cameraName);
        EXPECT_EQ(nameOf(f.virtualDev), Driver::virtualAudioName);
        EXPECT_EQ(engine->isDeviceConnect(), c.state == DEVICE_STATE::CONNECTED);
        if (c.cameraName.empty()) continue;
        // The camera rule wrote the device's name into its record: later checks match it directly.
        const auto record = engine->getCurrentSupportDevice();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->usbName.value_or(""), c.cameraName);
        EXPECT_EQ(f.camera.pid, "2049");
        EXPECT_EQ(f.camera.vid, "11902");
    }
}

// A run that was killed left its aggregate behind (a combine sink that still plays into the virtual
// device and a speaker): the engine's first check removes it rather than taking it for its own.
TEST_F(DetectionTest, LeftoverAggregateOfAnEarlierRunIsRemovedAtStartUp) {
    // Loaded by another client that has gone since (pactl), as a killed run leaves it.
    ASSERT_TRUE(server.loadModule(
        "module-combine-sink", std::string("sink_name=com.nuvoro.aggregatedevice.killed slaves=") + PulseServer::kVirtual +
                                   "," + PulseServer::kSpeaker + " sink_properties=" +
                                   AudioSystem::moduleProperties({{"device.description", Driver::productSpeakerName}})))
        << server.log();
    ASSERT_EQ(outputsNamed(Driver::productSpeakerName), 1u);
    auto engine = makeEngine(kit);
    engine->create();
    engine->performSync([] {});  // a call from the main thread is posted: its check has run after this
    EXPECT_EQ(outputsNamed(Driver::productSpeakerName), 0u);
    EXPECT_FALSE(NvMeetingManagerTestAccess::fields(*engine).aggregate);
}

// After the start-up check: the first sound aggregate of the engine's name stays and is the one the
// engine routes through; broken ones and duplicates go; one under the earlier release's name is
// remembered while it exists.
TEST_F(DetectionTest, AggregatesAfterStartUp) {
    auto engine = makeEngine(kit);
    engine->checkDevice();  // the start-up check, with nothing left over
    engine->performSync([] {});

    // (The check hid the virtual device, as it does outside a meeting: these play into the speakers.)
    const auto kept = aggregate(Driver::productSpeakerName, "agg.a", {PulseServer::kHeadphones, PulseServer::kSpeaker});
    const auto duplicate =
        aggregate(Driver::productSpeakerName, "agg.b", {PulseServer::kSpeaker, PulseServer::kHeadphones});
    const auto broken = aggregate(Driver::productSpeakerName, "agg.c", {PulseServer::kSpeaker});
    const auto old = aggregate(Driver::makerSpeakerName, "agg.old", {PulseServer::kHeadphones, PulseServer::kSpeaker});
    ASSERT_TRUE(kept);
    ASSERT_TRUE(duplicate);
    ASSERT_TRUE(broken);
    ASSERT_TRUE(old);
    ASSERT_LT(*kept, *duplicate);

    engine->checkDevice();
    auto f = NvMeetingManagerTestAccess::fields(*engine);
    ASSERT_TRUE(f.aggregate);
    EXPECT_EQ(f.aggregate->id(), *kept);  // not the last of that name, which is gone
    EXPECT_EQ(outputsNamed(Driver::productSpeakerName), 1u);
    ASSERT_TRUE(output(Driver::productSpeakerName));
    EXPECT_EQ(output(Driver::productSpeakerName)->id(), *kept);
    ASSERT_TRUE(f.oldAggregate);
    EXPECT_EQ(f.oldAggregate->id(), *old);

    // Gone devices are not remembered.
    ASSERT_EQ(AudioSystem::shared().destroyAggregate(*old), 0);
    ASSERT_EQ(AudioSystem::shared().destroyAggregate(*kept), 0);
    engine->checkDevice();
    f = NvMeetingManagerTestAccess::fields(*engine);
    EXPECT_FALSE(f.oldAggregate);
    EXPECT_FALSE(f.aggregate);
}

// Microphone and speaker without the virtual device: state NONE and one notice; the virtual device
// coming: CONNECTED and one notice.
TEST_F(DetectionTest, VirtualDeviceNotices) {
    PluggedDevice m1(server, "m1", "Cantora M1");
    ASSERT_TRUE(m1.ok());
    const auto virtualDevice = AudioSystem::shared().deviceByUid(Direction::Output, PulseServer::kVirtual);
    ASSERT_TRUE(virtualDevice);
    ASSERT_EQ(AudioSystem::shared().unloadModule(virtualDevice->ownerModule), 0);

    auto engine = makeEngine(kit);
    auto delegate = std::make_shared<DelegateDouble>();
    engine->setDeviceDelegate(delegate);
    engine->setSupportDeviceArray(supportDeviceListFromJson(R"([{"usbName":"Cantora M1"}])"));
    engine->checkDevice();
    engine->checkDevice();
    EXPECT_EQ(NvMeetingManagerTestAccess::fields(*engine).state, DEVICE_STATE::NONE);
    EXPECT_EQ(delegate->virtualChanges, std::vector<bool>{false});

    ASSERT_TRUE(server.loadModule("module-null-sink",
                                  deviceArgs("sink", PulseServer::kVirtual, Driver::virtualAudioName, "pci")));
    engine->checkDevice();
    engine->checkDevice();
    EXPECT_EQ(NvMeetingManagerTestAccess::fields(*engine).state, DEVICE_STATE::CONNECTED);
    EXPECT_EQ(delegate->virtualChanges, (std::vector<bool>{false, true}));
}

// The name tests the device bridge and the page use.
TEST_F(DetectionTest, NameMatching) {
    auto engine = makeEngine(kit);
    EXPECT_FALSE(engine->isSupportDevice("Mic-2A"));  // no list
    EXPECT_FALSE(engine->checkSupportDevice("Mic").first);
    engine->setSupportDeviceArray(supportDeviceListFromJson(
        R"([null,{"aliasName":"X","usbName":"Mic","btName":"Cantora BT"},{"usbName":"Solo"},{"usbName":""}])"));
    struct Case {
        std::string name;
        bool found;    // findSupportDevice / checkSupportDevice
        bool support;  // isSupportDevice
    };
    const std::vector<Case> cases = {
        {"Mic", true, true},      {"Mic-2A", false, true}, {"Cantora BT 2", false, true},
        {"Solo", true, false},    {"Solo 2", false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine->checkSupportDevice(c.name).first, c.found) << c.name;
        EXPECT_EQ(engine->isSupportDevice(c.name), c.support) << c.name;
    }
    EXPECT_FALSE(engine->checkSupportDevice(std::nullopt).first);
    EXPECT_FALSE(engine->isBluetoothConnected());
    EXPECT_FALSE(engine->getCurrentSupportDevice());
    EXPECT_FALSE(engine->getMicDeviceName());
}

}  // namespace
