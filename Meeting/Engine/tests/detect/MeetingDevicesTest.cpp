// The device bookkeeping's own steps, on devices made in memory: the state a check settles on and
// what the delegate hears of the virtual device, the loss of the Bluetooth device, and the matching
// of names against the supported-device list.
#include <gtest/gtest.h>

#include "Engine/MeetingDevices.h"
#include "NvPlatformAudio/AudioSystem.h"

namespace {

// The uid follows from the id (5 gives "dev5"), so devices meant to be distinct need different
// ids.
AudioDevice device(std::uint32_t id, const std::string& name, nvaudio::Direction direction = nvaudio::Direction::Output) {
    nvaudio::Device d;
    d.id = id;
    d.direction = direction;
    d.uid = "dev" + std::to_string(id);
    d.name = name;
    return AudioDevice(d);
}

// An absent usbName and an empty one are different inputs here: the camera test passes "" to get a
// record that has ids but no name yet.
SupDeviceModelRef record(std::optional<std::string> usbName, std::optional<std::string> pid = std::nullopt,
                         std::optional<std::string> vid = std::nullopt) {
    auto r = std::make_shared<SupDeviceModel>();
    r->usbName = std::move(usbName);
    r->usbPid = std::move(pid);
    r->usbVid = std::move(vid);
    return r;
}

}  // namespace

TEST(MeetingDevices, TheStateAndTheVirtualDeviceNotice) {
    struct Case {
        const char* what;
        bool mic;
        bool speaker;
        bool virtualPresent;
        // What the delegate was last told about the virtual device, loaded into isVirtualDevExist
        // before the check.
        std::optional<bool> toldBefore;
        DEVICE_STATE state;
        // The expected notice; nullopt means the delegate is to hear nothing.
        std::optional<bool> notice;
    };
    // A missing virtual device gives NONE even with both other devices there, while a missing
    // microphone or speaker gives DISCONNECTED. A notice is due only when presence differs from
    // what was told: told true and now absent yields false, told false and still absent yields
    // nothing.
    const Case cases[] = {
        {"all there, the delegate heard it was missing", true, true, true, false, DEVICE_STATE::CONNECTED, true},
        {"all there, already told", true, true, true, true, DEVICE_STATE::CONNECTED, std::nullopt},
        {"no virtual device", true, true, false, true, DEVICE_STATE::NONE, false},
        {"no virtual device, already told", true, true, false, false, DEVICE_STATE::NONE, std::nullopt},
        {"no speaker", true, false, true, true, DEVICE_STATE::DISCONNECTED, std::nullopt},
        {"no microphone", false, true, false, true, DEVICE_STATE::DISCONNECTED, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeetingDevices devices;
        if (c.mic) devices.mMicDev = device(1, "Heron Mic", nvaudio::Direction::Input);
        if (c.speaker) devices.mSpeakerDev = device(2, "Heron Speaker");
        devices.isVirtualDevExist = c.toldBefore;
        const auto verdict = devices.decideState(c.virtualPresent, false, MeetingDevices::Picture{});
        EXPECT_EQ(verdict.state, c.state);
        EXPECT_EQ(verdict.virtualNotice, c.notice);
        // Giving a notice must also update the remembered value, otherwise the next check would
        // announce the same change again.
        if (c.notice) {
            EXPECT_EQ(devices.isVirtualDevExist, c.notice);
        }
    }
}

TEST(MeetingDevices, TheBluetoothDeviceIsLostWhenNeitherSideIsFound) {
    MeetingDevices devices;
    const auto bt = device(5, "Heron BT", nvaudio::Direction::Input);
    const auto other = device(6, "Desk Speaker");
    // With no Bluetooth name set there is nothing to lose, so two empty pictures do not count as a
    // loss.
    EXPECT_FALSE(devices.bluetoothLost({}, {}));  // none named
    devices.mBluetoothDeviceName = "Heron BT";
    EXPECT_TRUE(devices.bluetoothLost({}, {}));
    // Finding some device is not enough: "Desk Speaker" on both sides still means that "Heron BT"
    // is lost.
    EXPECT_TRUE(devices.bluetoothLost({.mic = other}, {.speaker = other}));
    // One side is enough to keep the device, whether it turns up as microphone or as speaker.
    EXPECT_FALSE(devices.bluetoothLost({.mic = bt}, {}));
    EXPECT_FALSE(devices.bluetoothLost({}, {.speaker = bt}));
}

TEST(MeetingDevices, TheCameraRuleWritesTheNameOnlyOnTheQueuesOwnMatch) {
    // The null entry checks that the search steps over it. The last record has an empty name, so
    // "Osprey Cam" can reach it only through the camera, whose name equals the text searched for
    // and whose pid and vid equal the record's.
    const SupportDeviceList list = {nullptr, record("Heron"), record("", "4660", "22136")};
    auto camera = std::make_shared<CameraInfo>();
    camera->name = "Osprey Cam";
    camera->pid = "4660";
    camera->vid = "22136";
    // The read-only lookups run first, because findSupportDevice() below fills in the shared
    // record's name and would spoil the check that it is still empty.
    EXPECT_EQ(MeetingDevices::findSupportDeviceReadOnly("Heron", list, camera), list[1]);
    EXPECT_EQ(MeetingDevices::findSupportDeviceReadOnly("Osprey Cam", list, camera), list[2]);
    EXPECT_EQ(list[2]->usbName, std::optional<std::string>(""));  // the read-only match writes nothing
    EXPECT_EQ(MeetingDevices::findSupportDeviceReadOnly("Other", list, camera), nullptr);
    MeetingDevices devices;
    devices.cameraInfo = camera;
    // The member version takes the camera from cameraInfo and stores the matched name in the
    // list's own record, which other holders of that pointer see too.
    EXPECT_EQ(devices.findSupportDevice("Osprey Cam", list), list[2]);
    EXPECT_EQ(list[2]->usbName, std::optional<std::string>("Osprey Cam"));
    // "Heron 2" must not match the record "Heron": a listed name that is merely the start of the
    // device's name is no match.
    EXPECT_EQ(devices.findSupportDevice("Heron 2", list), nullptr);
}
