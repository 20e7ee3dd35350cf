/*
 * Runs a device manager against simulated Heron, Wren and dongle units and checks both ends: what
 * the caller is told and which frames the simulated unit received. A test plugs units into a rig,
 * sends requests through the manager and waits for the callbacks before it looks at the results.
 * The routing tests depend on the order of plugging, because the model attached last is the one
 * that version and battery requests go to, and an earlier one takes over again when it leaves. The
 * last tests cover listeners, identities and incoming reports.
 */
#include <gtest/gtest.h>

#include "DeviceRig.h"
#include "NvSimHidDevice/SimHidDevice.h"

namespace {

using namespace devtest;

// One row per simulated identity, so two rows can expect the same model type. The factory is a
// plain function pointer, and each call makes a new unit.
struct ModelCase {
    const char* name;
    std::shared_ptr<nvsim::SimHidDevice> (*make)();
    std::uint64_t type;
    std::size_t frameSize;  // of a command without body
};

// Heron frames are as long as their content, so a command without body is the bare 6-byte header.
// Wren and dongle frames are padded to 1024 bytes whatever they carry.
const ModelCase kModels[] = {
    {"Heron", [] { return nvsim::makeSimHeron(); }, DEVICE_MODEL_HERON, 6},
    {"Heron second identity", [] { return nvsim::makeSimHeron(true); }, DEVICE_MODEL_HERON, 6},
    {"Wren", [] { return nvsim::makeSimWren(); }, DEVICE_MODEL_WREN, 1024},
    {"WrenPro", [] { return nvsim::makeSimWren(true); }, DEVICE_MODEL_WREN, 1024},
    {"dongle", [] { return nvsim::makeSimDongle(); }, DEVICE_MODEL_DONGLE, 1024},
};

TEST(DeviceModels, VersionQueryOfEachModel) {
    for (const auto& m : kModels) {
        SCOPED_TRACE(m.name);
        DeviceRig rig;
        auto dev = m.make();
        // The version is sent with decoration and must arrive bare: "v.1.4.2 [B17]" is expected
        // back as "1.4.2". The major flag is set on the first unit only, so a parser that gave
        // both the same flag would fail.
        dev->setVersions({unit("SN-A", "v.1.4.2 [B17]", true, "Main"), unit("SN-B", "v.1.4.0 [B9]", false, "Sub")});
        rig.plug(dev);
        EXPECT_EQ(rig.manager->connectDeviceType(), m.type);

        VersionAnswer answer;
        rig.manager->queryVersion(answer.block());
        ASSERT_TRUE(answer.wait());
        EXPECT_TRUE(answer.ok);
        ASSERT_EQ(answer.list.size(), 2u);
        EXPECT_EQ(answer.list[0]->mSN, "SN-A");
        EXPECT_EQ(answer.list[0]->mVersion, "1.4.2");
        EXPECT_EQ(answer.list[0]->mDeviceName, "Main");
        EXPECT_TRUE(answer.list[0]->isMajor);
        EXPECT_FALSE(answer.list[1]->isMajor);

        // Exactly one frame shows that the query was answered at the first attempt and not sent
        // again.
        const auto frames = dev->framesOfType(TYPE_GET_VERSION);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].size(), m.frameSize);
        EXPECT_EQ(dev->malformedFrames(), 0);
        EXPECT_EQ(rig.listener->events.count("resp 160"), 1u);
        EXPECT_TRUE(rig.listener->events.waitFor("sent TYPE_GET_VERSION"));  // from the sending thread
    }
}

// A unit that lists nothing is a minor unit of a cascade (Heron) or stands alone (Wren, dongle).
TEST(DeviceModels, VersionReplyWithoutUnits) {
    struct Case {
        const char* name;
        std::shared_ptr<nvsim::SimHidDevice> dev;
        const char* synthetic;
        bool minor;
    };
    const Case cases[] = {
        {"Heron", nvsim::makeSimHeron(), "Vocari-Heron", true},
        {"Wren", nvsim::makeSimWren(), "Vocari-Wren", false},
        {"dongle", nvsim::makeSimDongle(), "Vocari-Wren", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        rig.plug(c.dev);
        VersionAnswer answer;
        rig.manager->queryVersion(answer.block());
        ASSERT_TRUE(answer.wait());
        // An empty unit list still gives the caller one record, made up from the model's name,
        // with empty version and serial number. The fields are set to empty strings and not left
        // unset, which is what the comparisons below require.
        ASSERT_EQ(answer.list.size(), 1u);
        EXPECT_EQ(answer.list[0]->mDeviceName, c.synthetic);
        EXPECT_EQ(answer.list[0]->mVersion, "");
        EXPECT_EQ(answer.list[0]->mSN, "");
        EXPECT_FALSE(answer.list[0]->isMajor);
        EXPECT_EQ(rig.manager->isConnectMinorDevice(), c.minor);
    }
}

TEST(DeviceModels, HeronMinorFlagFollowsRepliesAndAttach) {
    DeviceRig rig;
    auto heron = nvsim::makeSimHeron();
    rig.plug(heron);
    VersionAnswer a;
    rig.manager->queryVersion(a.block());
    ASSERT_TRUE(a.wait());
    EXPECT_TRUE(rig.manager->isConnectMinorDevice());

    // A Wren attached later is the model requests go to: the Heron's flag no longer counts.
    auto wren = nvsim::makeSimWren();
    rig.plug(wren);
    // The flag is read from the model in use and not from the Heron as such. The Heron keeps its
    // own flag meanwhile, so it shows again as soon as the Wren leaves, without a new query.
    EXPECT_FALSE(rig.manager->isConnectMinorDevice());
    rig.unplug(wren);
    EXPECT_TRUE(rig.manager->isConnectMinorDevice());

    // A reply listing units clears it.
    heron->setVersions({unit("1", "v.1.0 [a]", true, "H1"), unit("2", "v.1.0 [a]", false, "H2")});
    VersionAnswer b;
    rig.manager->queryVersion(b.block());
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(b.list.size(), 2u);
    EXPECT_FALSE(rig.manager->isConnectMinorDevice());

    // Set again, then gone with the detach and still clear after the next attach.
    heron->setVersions({});
    VersionAnswer c;
    rig.manager->queryVersion(c.block());
    ASSERT_TRUE(c.wait());
    EXPECT_TRUE(rig.manager->isConnectMinorDevice());
    // Detaching must reset the flag in the model object, because that object outlives the unit and
    // serves the next one. Otherwise the replugged Heron would count as minor before it had
    // answered anything.
    rig.unplug(heron);
    EXPECT_FALSE(rig.manager->isConnectMinorDevice());
    rig.plug(heron);
    EXPECT_FALSE(rig.manager->isConnectMinorDevice());
}

TEST(DeviceModels, WrenBatteryAndANC) {
    DeviceRig rig;
    auto wren = nvsim::makeSimWren();
    wren->setBattery(0x55, 0x01);
    wren->setAnc(3, 4, 5);
    rig.plug(wren);

    Events got;
    // 0x55 set on the simulated unit is the 85 expected below; power comes first and state second.
    rig.manager->getDeviceBatteryWith([&](std::uint8_t p, std::uint8_t s) {
        got.add("battery " + std::to_string(p) + "," + std::to_string(s));
    });
    rig.manager->getStreamANCWith([&](std::uint8_t u, std::uint8_t d, std::uint8_t t) {
        got.add("anc " + std::to_string(u) + "," + std::to_string(d) + "," + std::to_string(t));
    });
    rig.manager->setUpANCStreamWith(3, [&](std::uint8_t r) { got.add("up " + std::to_string(r)); });
    rig.manager->setDownANCStreamWith(9, [&](std::uint8_t r) { got.add("down " + std::to_string(r)); });
    // Waiting for the last answer is enough, because the comparison that follows also demands that
    // the four answers came in the order of the requests.
    ASSERT_TRUE(got.waitFor("down"));
    EXPECT_EQ(got.all(), (std::vector<std::string>{"battery 85,1", "anc 3,4,5", "up 1", "down 1"}));
    EXPECT_EQ(wren->upAnc(), 3);
    EXPECT_EQ(wren->downAnc(), 9);

    // The 6-byte header is followed by the requested level 3 as the only body byte, and zeros fill
    // the frame up to 1024 bytes.
    Bytes expected{0x04, 0xB7, 0x03, 0x00, 0x01, 0x00, 0x03};
    expected.resize(1024, 0);
    ASSERT_EQ(wren->framesOfType(WREN_SET_UP_ANC).size(), 1u);
    EXPECT_EQ(wren->framesOfType(WREN_SET_UP_ANC)[0], expected);
    EXPECT_EQ(wren->malformedFrames(), 0);
}

TEST(DeviceModels, LightStateReachesHeronAndWren) {
    DeviceRig rig;
    auto heron = nvsim::makeSimHeron();
    auto wren = nvsim::makeSimWren();
    auto dongle = nvsim::makeSimDongle();
    rig.plug(heron);
    rig.plug(wren);
    rig.plug(dongle);
    std::atomic<int> runs{0};
    rig.manager->syncLightState(1, [&] { ++runs; });
    // The callback runs once for each model that takes the command, so one call with a Heron and a
    // Wren attached counts 2 and the second call brings it to 4. Code that passes a callback here
    // must cope with more than one run.
    ASSERT_TRUE(nvtest::runUntil([&] { return runs == 2; }));
    EXPECT_EQ(heron->lightOn(), true);
    EXPECT_EQ(wren->lightOn(), true);
    // The dongle is attached but gets no light command, so it adds no run to the count either.
    EXPECT_EQ(dongle->commandCount(TYPE_SET_LIGHT_STATE), 0);
    // Without padding the Heron frame is 7 bytes long: the 6-byte header and the state 1.
    EXPECT_EQ(heron->framesOfType(TYPE_SET_LIGHT_STATE)[0], (Bytes{0x03, 0xB3, 0x01, 0x00, 0x01, 0x00, 0x01}));

    rig.manager->syncLightState(0, [&] { ++runs; });
    ASSERT_TRUE(nvtest::runUntil([&] { return runs == 4; }));
    EXPECT_EQ(heron->lightOn(), false);
}

// Which model object a request reaches, by the attached models and the order they came in.
TEST(DeviceManagerRouting, RequestsFollowTheAttachedModel) {
    struct Case {
        const char* name;
        std::vector<int> plug;    // 0 Heron, 1 Wren, 2 dongle, in order
        std::vector<int> unplug;  // then these leave
        int versionTo;            // -1: nobody, answered (false, {}) at once
        bool batteryToWren;
        std::uint64_t type;
    };
    const Case cases[] = {
        {"Wren alone", {1}, {}, 1, true, DEVICE_MODEL_WREN},
        {"Heron alone", {0}, {}, 0, false, DEVICE_MODEL_HERON},
        {"dongle alone", {2}, {}, 2, false, DEVICE_MODEL_DONGLE},
        {"Heron then Wren", {0, 1}, {}, 1, true, DEVICE_MODEL_WREN},
        {"Wren then Heron", {1, 0}, {}, 0, false, DEVICE_MODEL_HERON},
        {"Wren gone: the type stays, nothing is sent", {1}, {1}, -1, false, DEVICE_MODEL_WREN},
        {"Heron then Wren, Wren gone: the Heron is asked", {0, 1}, {1}, 0, false, DEVICE_MODEL_HERON},
        {"Wren then dongle, Wren gone: the dongle stays", {1, 2}, {1}, 2, false, DEVICE_MODEL_DONGLE},
        {"Heron, Wren, dongle; dongle gone: the Wren", {0, 1, 2}, {2}, 1, true, DEVICE_MODEL_WREN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        // The array order gives the indexes used in the plug, unplug and versionTo columns. New
        // units are made for each row, so command counts start at zero.
        std::shared_ptr<nvsim::SimHidDevice> devs[] = {nvsim::makeSimHeron(), nvsim::makeSimWren(),
                                                       nvsim::makeSimDongle()};
        for (int i : c.plug) rig.plug(devs[i]);
        for (int i : c.unplug) rig.unplug(devs[i]);
        // The type outlives the last unit: with the Wren plugged and pulled again it still reads
        // as Wren, although the query below is answered with false. A known type is therefore no
        // proof that something is attached.
        EXPECT_EQ(rig.manager->connectDeviceType(), c.type);

        VersionAnswer answer;
        rig.manager->queryVersion(answer.block());
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.ok, c.versionTo >= 0);
        // Each unit is checked and not just the expected one, so a query sent to two models at
        // once would fail. With versionTo at -1 no index matches and all three must have received
        // nothing.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(devs[i]->commandCount(TYPE_GET_VERSION), i == c.versionTo ? 1 : 0) << i;

        Events battery;
        rig.manager->getDeviceBatteryWith([&](std::uint8_t p, std::uint8_t s) {
            battery.add(std::to_string(p) + "," + std::to_string(s));
        });
        ASSERT_TRUE(battery.waitFor(""));
        // Without a Wren in use the callback still runs, with 0,0. In the row "Wren then Heron"
        // the Wren is attached and could answer, yet it is not asked, because the Heron came
        // later.
        EXPECT_EQ(battery.all()[0], c.batteryToWren ? "85,1" : "0,0");
        EXPECT_EQ(devs[1]->commandCount(WREN_GET_BATTERY), c.batteryToWren ? 1 : 0);
    }
}

// Two devices of one model share its object: one leaving does not disconnect it.
TEST(DeviceManagerRouting, SecondDeviceOfAModelKeepsItAttached) {
    DeviceRig rig;
    auto first = nvsim::makeSimHeron();
    auto second = nvsim::makeSimHeron(true);
    rig.plug(first);
    rig.plug(second);
    rig.unplug(first);
    EXPECT_TRUE(rig.manager->heronDevice()->isConnected());
    VersionAnswer answer;
    rig.manager->queryVersion(answer.block());
    ASSERT_TRUE(answer.wait());
    EXPECT_TRUE(answer.ok);
    // The query has to reach the unit that is still there, although both were served by the same
    // model object.
    EXPECT_EQ(second->commandCount(TYPE_GET_VERSION), 1);
    rig.unplug(second);
    EXPECT_FALSE(rig.manager->heronDevice()->isConnected());
}

TEST(DeviceManagerRouting, AttachReachesTheModelBeforeTheListeners) {
    DeviceRig rig;
    struct Probe : NvMeetingUsbHidDelegate {
        std::shared_ptr<DeviceManager> mgr;
        bool wrenConnected = false;
        std::uint64_t type = 0;
        void onNvDeviceAttach() override {
            // The state is copied inside the callback, because a check after the plug has finished
            // could not tell whether the model was connected before or after the listeners heard
            // of it.
            wrenConnected = mgr->wrenDevice()->isConnected();
            type = mgr->connectDeviceType();
        }
    };
    auto probe = std::make_shared<Probe>();
    probe->mgr = rig.manager;
    rig.manager->registerDelegateWith(probe);
    rig.manager->registerDelegateWith(probe);  // once is enough
    // The two entries are the rig's own listener and the probe; a repeated registration must not
    // make the probe hear each event twice.
    EXPECT_EQ(rig.manager->getDelegateList().size(), 2u);
    rig.plug(nvsim::makeSimWren());
    EXPECT_TRUE(probe->wrenConnected);
    EXPECT_EQ(probe->type, DEVICE_MODEL_WREN);
}

TEST(DeviceManagerRouting, TypeOfIdentities) {
    struct Case {
        std::int32_t pid, vid;
        std::uint64_t type;
    };
    // Product and vendor must match as a pair: 0x0160 gives type 1 with vendor 0x047F but type 4
    // with 0x1FC9, although that vendor is known from the first row. Pairs that match nothing,
    // such as 0 and 0, also give 4.
    const Case cases[] = {
        {0x00A5, 0x1FC9, 1}, {0x0160, 0x047F, 1}, {0x364D, 0xE2B7, 2}, {0x3650, 0xE2B7, 2},
        {0x5442, 0xE2B7, 3}, {0x0160, 0x1FC9, 4}, {0, 0, 4},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceManager::getTypeWith(c.pid, c.vid), c.type) << c.pid;
}

// Reports reach the parser of their model by report id; an unknown id reaches nobody.
TEST(DeviceManagerRouting, ReportsByReportId) {
    DeviceRig rig;
    auto wren = nvsim::makeSimWren();
    rig.plug(wren);
    wren->sendReport(TYPE_REPORT_CASCADE_CHANGE, {1, 2});
    ASSERT_TRUE(rig.listener->events.waitFor("resp 180"));

    // A proper dongle frame gets a foreign report ID in its first byte, and the same 6 is passed
    // as the ID argument, so nothing but the ID can be the reason for dropping it.
    Bytes unknown = nvsim::makeSimDongle()->frame(TYPE_REPORT_START, {1});
    unknown[0] = 6;
    rig.manager->onUsbHidDidRecvData(unknown.data(), static_cast<std::int64_t>(unknown.size()), 6);
    // A Wren frame handed to the Heron parser, and a 5-byte frame: dropped.
    rig.manager->heronDevice()->parser(wren->frame(TYPE_SET_LIGHT_STATE, {0}));
    rig.manager->wrenDevice()->parser(Bytes{4, 0xB3, 0, 0, 0});
    // A dropped frame leaves nothing to wait for, so the test gives a wrongly accepted one 20 ms
    // to show up. The one event counted afterwards is the "resp 180" from above.
    nvtest::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(rig.listener->events.count("resp"), 1u);
}

}  // namespace
