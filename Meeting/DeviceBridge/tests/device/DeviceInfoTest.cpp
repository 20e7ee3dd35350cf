// The page's microphone information, noise cancellation and battery events over simulated devices.
#include <gtest/gtest.h>

#include <filesystem>

#include "DeviceBridgeRig.h"
#include "NvDevice/DeviceCommand.h"
#include "NvSimHidDevice/SimHidDevice.h"

namespace {

using namespace devbridgetest;

// Which simulated device is plugged in. This is separate from the engine's current model, so the
// tests can let the two disagree.
enum class Attached { None, Heron, Wren, Dongle };

// These lists are compared as exact text: the keys are in alphabetical order, as nlohmann::json
// writes them, and there are no spaces. A new field must be inserted at its sorted place.
const char* kHeronList =
    R"([{"major":1,"name":"Heron Main","sn":"SN-H1","version":"1.4.2"},{"major":0,"name":"Heron Sub","sn":"SN-H2","version":"1.4.0"}])";
// Noise cancellation and battery on the first record only.
const char* kWrenList =
    R"([{"batteryState":1,"downANC":3,"major":1,"name":"Wren Main","power":77,"sn":"SN-W1","upANC":2,"version":"2.0.1"},{"major":0,"name":"Wren Sub","sn":"SN-W2","version":"2.0.0"}])";
const char* kDongleList = R"([{"major":1,"name":"Dongle","sn":"SN-D1","version":"3.1.0"}])";

// Puts the answer together by hand, since its spaces after the colons are part of the comparison.
// The record must have a deviceModel, which is dereferenced here.
std::string connected(const SupDeviceModel& m, const std::string& list) {
    return R"({"isConnect": true, "deviceModel": ")" + *m.deviceModel + R"(", "data": )" + list +
           R"(, "deviceExtra": )" + m.toJSONString() + "}";
}

// What the page must receive for the record's model, the attached model, a Bluetooth microphone
// and the version query's outcome (a fresh bridge: nothing cached).
std::string expectedAnswer(const SupDeviceModel& m, Attached attached, bool bt, bool failed) {
    const std::string& model = *m.deviceModel;
    // A failed query gives an empty list, because the caller's bridge has no earlier result to
    // fall back on.
    auto queried = [&](const char* list) { return connected(m, failed ? "[]" : list); };
    // The device is queried only if the matching one is attached and the microphone is not on
    // Bluetooth. A Heron record with a Wren attached, for example, gets the fixed one-entry list
    // without serial number or version.
    if (model == "Heron") {
        return attached == Attached::Heron && !bt ? queried(kHeronList)
                                                  : connected(m, R"([{"major":1,"name":"Vocari-Heron"}])");
    }
    // The comparison is exact in case: "wren" does not match here and ends in the last branch with
    // just its display name.
    if (model == "Wren" || model == "WrenPro") {
        return attached == Attached::Wren && !bt ? queried(kWrenList)
                                                 : connected(m, R"([{"major":1,"name":"Vocari-Wren"}])");
    }
    // Unlike the two models above there is no fixed list to fall back on: without a directly used
    // dongle the answer is "not connected".
    if (model == "Vocari-BT") {
        return attached == Attached::Dongle && !bt ? queried(kDongleList) : R"({"isConnect": false})";
    }
    return connected(m, R"([{"name": ")" + *m.displayName + R"("}])");
}

// Builds a fresh device on each call, so faults and levels set in one test do not carry over. None
// gives a null pointer, which callers must check or avoid.
std::shared_ptr<nvsim::SimHidDevice> makeDevice(Attached a) {
    switch (a) {
        case Attached::Heron: {
            auto d = nvsim::makeSimHeron();
            // The device reports "v.1.4.2 [B17]" while the page is expected to get "1.4.2": the
            // prefix and the bracketed part are dropped on the way.
            d->setVersions({unit("SN-H1", "v.1.4.2 [B17]", true, "Heron Main"), unit("SN-H2", "v.1.4.0 [B9]", false, "Heron Sub")});
            return d;
        }
        case Attached::Wren: {
            auto d = nvsim::makeSimWren();
            d->setVersions({unit("SN-W1", "v.2.0.1 [B3]", true, "Wren Main"), unit("SN-W2", "v.2.0.0 [B1]", false, "Wren Sub")});
            d->setAnc(2, 3, 9);    // up-stream 2, down-stream 3, a third value
            d->setBattery(77, 1);  // power 77, battery state 1
            return d;
        }
        case Attached::Dongle: {
            auto d = nvsim::makeSimDongle();
            d->setVersions({unit("SN-D1", "v.3.1.0 [B2]", true, "Dongle")});
            return d;
        }
        case Attached::None: break;
    }
    return nullptr;
}

// The type that BridgeRig::plug waits for, so it has to agree with the device that makeDevice
// builds for the same value.
constexpr std::uint64_t typeOf(Attached a) {
    switch (a) {
        case Attached::Heron: return DEVICE_MODEL_HERON;
        case Attached::Wren: return DEVICE_MODEL_WREN;
        case Attached::Dongle: return DEVICE_MODEL_DONGLE;
        case Attached::None: break;
    }
    return DEVICE_MODEL_NONE;
}

// Covers four attachments, two outcomes, six records and two Bluetooth states, 96 answers in all,
// and compares each with expectedAnswer.
TEST(DeviceInfo, AnswerForEveryModelAttachedDeviceAndOutcome) {
    const SupDeviceModel records[] = {
        record("Heron", "Vocari Heron"), record("Wren", "Vocari Wren"), record("WrenPro", "Vocari Wren Pro"),
        record("Vocari-BT", "Vocari BT"), record("wren", "lower-case wren"), record("Osprey", "Osprey Cam"),
    };
    for (Attached attached : {Attached::None, Attached::Heron, Attached::Wren, Attached::Dongle}) {
        for (bool failed : {false, true}) {
            // One rig serves twelve requests with the same outcome. In the failing rigs no version
            // query succeeds, so the list cache stays empty as expectedAnswer assumes.
            BridgeRig rig;
            auto device = makeDevice(attached);
            if (device) {
                // Added before plugging, so that a version query made on attaching cannot succeed
                // and fill the cache.
                if (failed) device->addFault(TYPE_GET_VERSION, nvsim::SimFault::NoReply, 1000);
                rig.plug(device, typeOf(attached));
            }
            for (const auto& m : records) {
                for (bool bt : {false, true}) {
                    SCOPED_TRACE(*m.deviceModel + " attached " + std::to_string(static_cast<int>(attached)) +
                                 (bt ? " bluetooth" : "") + (failed ? " failed" : ""));
                    rig.engine.setCurrent(m, bt);
                    PageDouble::Answer answer;
                    rig.bridge->call("getDeviceInfo", nullptr, answer);
                    // A query without a reply ends only through its timeout, which runs on the
                    // virtual clock, so a plain wait would not be enough.
                    ASSERT_TRUE(rig.advanceUntil(answer));
                    EXPECT_EQ(answer.text(), expectedAnswer(m, attached, bt, failed));
                    EXPECT_TRUE(nlohmann::json::accept(answer.text()));
                }
            }
        }
    }
}

// The engine's current model is left unset here. A plugged Wren alone does not count as a
// connected microphone, neither for the information nor for the isDeviceConnect answer.
TEST(DeviceInfo, NoSupportedMicrophoneIsNotConnected) {
    BridgeRig rig;
    rig.plug(makeDevice(Attached::Wren), DEVICE_MODEL_WREN);
    PageDouble::Answer answer;
    rig.bridge->call("getDeviceInfo", nullptr, answer);
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.text(), R"({"isConnect": false})");
    PageDouble::Answer connectedAnswer;
    rig.bridge->call("isDeviceConnect", nullptr, connectedAnswer);
    ASSERT_TRUE(connectedAnswer.wait());
    EXPECT_EQ(connectedAnswer.last(), false);
}

// Names from the page are inserted as JSON strings: quotes and backslashes cannot break the answer.
TEST(DeviceInfo, PageTextsAreEscaped) {
    BridgeRig rig;
    // The model matches none of the known ones, so both texts have to appear in the answer: the
    // model as deviceModel, the name in the data list and again in deviceExtra.
    const std::string name = R"(Mic "7" \ Pro)";
    const std::string model = R"(Desk"Mic\)";
    rig.engine.setCurrent(record(model, name));
    PageDouble::Answer answer;
    rig.bridge->call("getDeviceInfo", nullptr, answer);
    ASSERT_TRUE(answer.wait());
    // Parsing without exceptions gives a discarded value on bad JSON, so the failure message can
    // show the answer itself.
    const auto parsed = nlohmann::json::parse(answer.text(), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << answer.text();
    EXPECT_EQ(parsed["deviceModel"], model);
    EXPECT_EQ(parsed["data"][0]["name"], name);
    EXPECT_EQ(parsed["deviceExtra"]["displayName"], name);
    // The exact spacing of the answer stays.
    EXPECT_EQ(answer.text().rfind(R"({"isConnect": true, "deviceModel": ")", 0), 0u);
}

// The device answers only the newest version query; both page requests still get their answer,
// from one query.
TEST(DeviceInfo, TwoRequestsInARowAreBothAnswered) {
    for (Attached attached : {Attached::Heron, Attached::Wren}) {
        SCOPED_TRACE(static_cast<int>(attached));
        BridgeRig rig;
        auto device = makeDevice(attached);
        // Holding the reply keeps the first query open while the second request comes in.
        device->addFault(TYPE_GET_VERSION, nvsim::SimFault::Hold);
        rig.plug(device, typeOf(attached));
        const auto m = attached == Attached::Heron ? record("Heron", "Vocari Heron") : record("Wren", "Vocari Wren");
        rig.engine.setCurrent(m);
        PageDouble::Answer first, second;
        rig.bridge->call("getDeviceInfo", nullptr, first);
        rig.bridge->call("getDeviceInfo", nullptr, second);
        // One held command shows that a query has reached the device; releasing earlier might find
        // nothing to let go.
        ASSERT_TRUE(nvtest::runUntil([&] { return device->heldCount() == 1; }, 10s));
        device->releaseHeld();
        ASSERT_TRUE(first.wait());
        ASSERT_TRUE(second.wait());
        const std::string expected = expectedAnswer(m, attached, false, false);
        EXPECT_EQ(first.text(), expected);
        EXPECT_EQ(second.text(), expected);
        // Both answers came from one command, so the second request joined the open query. The
        // third one below comes after it has ended and raises the count to 2.
        EXPECT_EQ(device->commandCount(TYPE_GET_VERSION), 1);
        // A later request queries again.
        PageDouble::Answer third;
        rig.bridge->call("getDeviceInfo", nullptr, third);
        ASSERT_TRUE(third.wait());
        EXPECT_EQ(device->commandCount(TYPE_GET_VERSION), 2);
    }
}

// A failed query answers the list of the last successful one.
TEST(DeviceInfo, FailedQueryAnswersTheCachedList) {
    BridgeRig rig;
    auto device = makeDevice(Attached::Heron);
    rig.plug(device, DEVICE_MODEL_HERON);
    const auto m = record("Heron", "Vocari Heron");
    rig.engine.setCurrent(m);
    // This first request must succeed, since it fills the cache that the second one falls back on.
    PageDouble::Answer ok;
    rig.bridge->call("getDeviceInfo", nullptr, ok);
    ASSERT_TRUE(ok.wait());
    // Added only now, so the earlier query is not affected; from here on version queries get no
    // reply and run into their timeout.
    device->addFault(TYPE_GET_VERSION, nvsim::SimFault::NoReply, 1000);
    PageDouble::Answer failed;
    rig.bridge->call("getDeviceInfo", nullptr, failed);
    ASSERT_TRUE(rig.advanceUntil(failed));
    EXPECT_EQ(failed.text(), connected(m, kHeronList));
}

// Sends levels through the page handlers and reads them back from the simulated device. A level
// that is missing, a text or a fraction is sent as 0, and the page still gets status 1.
TEST(NoiseCancellation, LevelsReachTheDevice) {
    struct Case {
        const char* handler;
        nlohmann::json data;
        bool up;
        int level;
    };
    const Case cases[] = {
        {"downStreamANC", {{"level", 1}}, false, 1},
        {"upStreamANC", {{"level", 5}}, true, 5},
        {"downStreamANC", {{"level", "3"}}, false, 0},  // a text is no level
        {"upStreamANC", nullptr, true, 0},              // no data
        {"upStreamANC", {{"level", 2.5}}, true, 0},
    };
    BridgeRig rig;
    auto device = makeDevice(Attached::Wren);
    rig.plug(device, DEVICE_MODEL_WREN);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.handler) + " " + c.data.dump());
        // Presets a value that no case expects, so a command that did not arrive cannot pass as
        // the right level, not even when 0 is expected.
        device->setAnc(9, 9, 9);
        PageDouble::Answer answer;
        rig.bridge->call(c.handler, c.data, answer);
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.text(), R"({"status":"1"})");
        // Checks the direction the handler stands for: the first case reads downAnc and expects 1,
        // the second reads upAnc and expects 5.
        EXPECT_EQ(c.up ? device->upAnc() : device->downAnc(), c.level);
    }
}

// What the page sets and what the microphone holds is what the page reads back.
TEST(NoiseCancellation, LevelsAndBatteryReadBackThroughThePage) {
    struct Case {
        int up, down;
        std::uint8_t power, state;
        const char* expected;  // the first record
    };
    // In the third row the battery state is 0 and the expected record has no batteryState key,
    // while power 100 is still reported. The zero level in the second row, by contrast, stays in
    // the record as upANC 0.
    const Case cases[] = {
        {5, 1, 85, 1, R"({"batteryState":1,"downANC":1,"major":1,"name":"Wren Main","power":85,"sn":"SN-W1","upANC":5,"version":"2.0.1"})"},
        {0, 7, 30, 2, R"({"batteryState":2,"downANC":7,"major":1,"name":"Wren Main","power":30,"sn":"SN-W1","upANC":0,"version":"2.0.1"})"},
        {3, 3, 100, 0, R"({"downANC":3,"major":1,"name":"Wren Main","power":100,"sn":"SN-W1","upANC":3,"version":"2.0.1"})"},
    };
    const SupDeviceModel m = record("Wren", "Vocari Wren");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.up) + "/" + std::to_string(c.down));
        BridgeRig rig;
        auto device = makeDevice(Attached::Wren);
        // Different from every level set below, so the read-back values must come from the page's
        // own commands.
        device->setAnc(9, 9, 6);
        device->setBattery(c.power, c.state);
        rig.plug(device, DEVICE_MODEL_WREN);
        rig.engine.setCurrent(m, false);
        PageDouble::Answer up, down, info;
        rig.bridge->call("upStreamANC", {{"level", c.up}}, up);
        // Each change is answered before the next request goes out, so the query at the end finds
        // both levels in the device.
        ASSERT_TRUE(up.wait());
        rig.bridge->call("downStreamANC", {{"level", c.down}}, down);
        ASSERT_TRUE(down.wait());
        rig.bridge->call("getDeviceInfo", nullptr, info);
        ASSERT_TRUE(rig.advanceUntil(info));
        const auto page = nlohmann::json::parse(info.text());
        // Compares the first record alone; dump writes sorted keys without spaces, the same form
        // as the expected texts.
        EXPECT_EQ(page["data"][0].dump(), c.expected) << info.text();
    }
}

// Two quick changes of one direction: both answered, the device left at the second level.
TEST(NoiseCancellation, TwoQuickChangesAreBothAnswered) {
    BridgeRig rig;
    auto device = makeDevice(Attached::Wren);
    rig.plug(device, DEVICE_MODEL_WREN);
    PageDouble::Answer first, second;
    rig.bridge->call("downStreamANC", {{"level", 2}}, first);
    // Sent without waiting for the first answer, so the two changes can overlap. The final level
    // of 6 shows that the later one wins.
    rig.bridge->call("downStreamANC", {{"level", 6}}, second);
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(first.text(), R"({"status":"1"})");
    EXPECT_EQ(second.text(), R"({"status":"1"})");
    EXPECT_EQ(device->downAnc(), 6);
}

// A Heron is attached but is no target for noise cancellation, so the request is still answered,
// with status 0 instead of being left open.
TEST(NoiseCancellation, WithoutAWrenTheAnswerIsStatusZero) {
    BridgeRig rig;
    rig.plug(makeDevice(Attached::Heron), DEVICE_MODEL_HERON);
    PageDouble::Answer answer;
    rig.bridge->call("upStreamANC", {{"level", 1}}, answer);
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.text(), R"({"status":"0"})");
}

// Follows the battery timer on the virtual clock, separating its pushes from the one caused by
// attaching the device.
TEST(BatteryTimer, WrenIsAskedToRefreshEveryFiveMinutes) {
    const std::string event = R"({"event":"updateDeviceInfo"})";
    BridgeRig rig;
    // The first firing is due at registration (virtual time runs only when moved), with nothing
    // attached: nothing is pushed.
    rig.clock->advance(1);
    // A count of zero proves nothing until the firing has run, so the timer's queue is drained
    // first.
    ASSERT_TRUE(rig.batteryFiringsDone());
    EXPECT_EQ(rig.page.eventCount(), 0u);
    rig.plug(makeDevice(Attached::Wren), DEVICE_MODEL_WREN);
    // The attach itself asks for a refresh a second later.
    rig.clock->advance(1000);
    ASSERT_TRUE(nvtest::runUntil([&] { return rig.page.eventCount() == 1; }));
    // The clock stood at 1 and then 1001, so this brings it to 299999, one millisecond before the
    // next firing at 300000. The count must still be 1; the following step of 1 makes it 2, and
    // another 300000 makes it 3.
    rig.clock->advance(298998);
    ASSERT_TRUE(rig.batteryFiringsDone());
    EXPECT_EQ(rig.page.eventCount(), 1u);
    rig.clock->advance(1);
    ASSERT_TRUE(nvtest::runUntil([&] { return rig.page.eventCount() == 2; }));
    rig.clock->advance(300000);
    ASSERT_TRUE(nvtest::runUntil([&] { return rig.page.eventCount() == 3; }));
    // A timer started while the Wren is attached fires at once.
    rig.bridge->startBatteryTimer();
    // Moving by zero runs what is already due without letting time pass, which shows that the
    // restarted timer fires immediately.
    rig.clock->advance(0);
    ASSERT_TRUE(nvtest::runUntil([&] { return rig.page.eventCount() == 4; }));
    // Drains the queue again before the exact count, so that a surplus push from this restart
    // would be seen.
    ASSERT_TRUE(rig.batteryFiringsDone());
    EXPECT_EQ(rig.page.eventCount(), 4u);
    for (const auto& e : rig.page.events()) EXPECT_EQ(e, event);
}

TEST(BatteryTimer, OtherModelsGetNoRefresh) {
    BridgeRig rig;
    rig.plug(makeDevice(Attached::Heron), DEVICE_MODEL_HERON);
    rig.clock->advance(1000);  // the attach's own refresh
    ASSERT_TRUE(nvtest::runUntil([&] { return rig.page.eventCount() == 1; }));
    rig.bridge->startBatteryTimer();
    // Two full periods pass after the restart, yet the count stays at the single event from
    // attaching, because the attached model is a Heron.
    rig.clock->advance(600000);
    ASSERT_TRUE(rig.batteryFiringsDone());
    EXPECT_EQ(rig.page.eventCount(), 1u);
}

// The events are read without waiting, so DeviceChange has to push before it returns. While the
// upgrade interrupt is set, a change adds no event.
TEST(DeviceEvents, DeviceListChangePushesUnlessAnUpgradeWaits) {
    BridgeRig rig;
    rig.bridge->DeviceChange(true);
    EXPECT_EQ(rig.page.events(), std::vector<std::string>{R"({"event":"updateDeviceInfo"})"});
    rig.bridge->setUpgradeInterrupt(true);
    rig.bridge->DeviceChange(false);
    EXPECT_EQ(rig.page.eventCount(), 1u);
}

TEST(Registration, HandlersEngineAndFirmwareFolder) {
    BridgeRig rig;
    std::vector<std::string> names;
    // The table's order is part of the check, so a new handler has to be added to the list below
    // at the same position.
    for (auto& [action, handler] : rig.bridge->handlerTable()) names.push_back(deviceActionRawValue(action));
    EXPECT_EQ(names, (std::vector<std::string>{"isDeviceConnect", "getDeviceInfo", "sendFirmwareInfo", "downLoadFirmware",
                                               "installFirmware", "downStreamANC", "upStreamANC",
                                               "getMediaEnumerateDevices", "setMediaSourceDevice", "setMediaSinkDevice"}));
    // The raw names are matched exactly in case: the page's spelling has a capital L, and the
    // ordinary spelling yields no action.
    EXPECT_FALSE(deviceActionFromRawValue("downloadFirmware"));
    EXPECT_EQ(deviceActionFromRawValue("downLoadFirmware"), DeviceAction::DownLoadFirmware);
    // Building the rig registers the bridge, which must hand itself to the engine exactly once and
    // make no other recorded call.
    EXPECT_EQ(rig.engine.takeCalls(), std::vector<std::string>{"delegate"});
    ASSERT_TRUE(rig.bridge->mFirmwareRootPath());
    EXPECT_TRUE(rig.bridge->mFirmwareRootPath()->ends_with("/Firmware"));
    // The folder has to exist as soon as the rig is built, not only when a firmware file is first
    // stored.
    EXPECT_TRUE(std::filesystem::is_directory(*rig.bridge->mFirmwareRootPath()));
}

// Query and fragment are cut from each address up to where it ends, at a quote in the first case
// and at a space in the second, and the text after it stays. A question mark outside an address is
// kept.
TEST(Registration, LoggedPageDataCarriesNoUrlQuery) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"url":"https://oss.example.com/fw/a.bin?Signature=s3cr3t&Expires=1","name":"a"})",
         R"({"url":"https://oss.example.com/fw/a.bin","name":"a"})"},
        {"see http://h/p?token=abc#frag and https://x/y", "see http://h/p and https://x/y"},
        {"no address here ? really", "no address here ? really"},
        {"https://h/only#part", "https://h/only"},
    };
    for (const auto& c : cases) EXPECT_EQ(stripUrlQueries(c.in), c.out);
}

}  // namespace
