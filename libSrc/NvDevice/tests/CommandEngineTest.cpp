#include <gtest/gtest.h>

#include "DeviceRig.h"
#include "NvSimHidDevice/SimHidDevice.h"

namespace {

using namespace devtest;
using nvsim::SimFault;

// A command whose reply never comes is resent at each 5 s expiry (found by the 2.5 s watchdog) up
// to its limit, then given up and reported.
TEST(CommandEngine, ResendsThenTimesOut) {
    struct Case {
        const char* name;
        std::uint8_t type;
        int sends;  // in all
    };
    const Case cases[] = {
        {"version query", TYPE_GET_VERSION, 6},
        {"light state", TYPE_SET_LIGHT_STATE, 2},
        {"battery", WREN_GET_BATTERY, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        auto wren = nvsim::makeSimWren();
        wren->addFault(c.type, SimFault::NoReply, c.sends);
        rig.plug(wren);
        VersionAnswer version;
        std::atomic<int> answered{0};
        if (c.type == TYPE_GET_VERSION) rig.manager->queryVersion(version.block());
        if (c.type == TYPE_SET_LIGHT_STATE) rig.manager->syncLightState(1, [&] { ++answered; });
        if (c.type == WREN_GET_BATTERY) rig.manager->getDeviceBatteryWith([&](std::uint8_t, std::uint8_t) { ++answered; });
        ASSERT_TRUE(DeviceRig::waitForCommands(wren, c.type, 1));

        // Sent at 0; the ticks at 2.5 s, 5 s, 7.5 s … find it due every 5 s.
        rig.advance(2500);
        EXPECT_EQ(wren->commandCount(c.type), 1);
        for (int sent = 1; sent < c.sends; ++sent) {
            rig.advance(5000);
            EXPECT_EQ(wren->commandCount(c.type), sent + 1);
        }
        EXPECT_EQ(rig.listener->events.count("timeout"), 0u);
        rig.advance(5000);
        ASSERT_TRUE(rig.listener->events.waitFor("timeout " + std::to_string(c.type)));
        EXPECT_EQ(wren->commandCount(c.type), c.sends);
        EXPECT_EQ(rig.listener->events.count("sent Retry-" + printType(c.type)), static_cast<std::size_t>(c.sends - 1));
        EXPECT_TRUE(rig.manager->wrenDevice()->cacheQueue().empty());
        if (c.type == TYPE_GET_VERSION) {
            ASSERT_TRUE(version.wait());
            EXPECT_FALSE(version.ok);
            EXPECT_TRUE(version.list.empty());
        }
        if (c.type == TYPE_SET_LIGHT_STATE) {
            EXPECT_TRUE(nvtest::runUntil([&] { return answered == 1; }));
        }
        if (c.type == WREN_GET_BATTERY) {
            EXPECT_EQ(answered, 0);  // a given-up query is not answered
        }

        // The queue goes on: the next command is sent and answered.
        VersionAnswer next;
        rig.manager->queryVersion(next.block());
        ASSERT_TRUE(next.wait());
        EXPECT_TRUE(next.ok);
    }
}

// A query while the same query is out sends nothing: the reply answers the newer caller.
TEST(CommandEngine, PendingVersionQueryTakesTheNewCallback) {
    DeviceRig rig;
    auto heron = nvsim::makeSimHeron();
    heron->addFault(TYPE_GET_VERSION, SimFault::Hold);
    rig.plug(heron);
    VersionAnswer first, second;
    rig.manager->queryVersion(first.block());
    ASSERT_TRUE(DeviceRig::waitUntilOut(rig.manager->heronDevice(), TYPE_GET_VERSION));
    rig.manager->queryVersion(second.block());
    heron->releaseHeld();
    ASSERT_TRUE(second.wait());
    nvtest::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(first.calls, 0);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(heron->commandCount(TYPE_GET_VERSION), 1);
}

// A query made while the same query is still being written (not yet out) is not folded into it:
// it is sent after it, and each caller hears its own answer, also when the first write fails.
TEST(CommandEngine, QueryDuringTheFirstOnesWriteGetsItsOwnAnswer) {
    struct Case {
        const char* name;
        std::uint8_t type;
        std::int32_t firstWrite;
    };
    const Case cases[] = {
        {"version, first write fails", TYPE_GET_VERSION, nvhid::result::kTimeout},
        {"version, first write goes through", TYPE_GET_VERSION, nvhid::result::kSuccess},
        {"battery, first write fails", WREN_GET_BATTERY, nvhid::result::kTimeout},
        {"battery, first write goes through", WREN_GET_BATTERY, nvhid::result::kSuccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        auto wren = nvsim::makeSimWren();
        rig.plug(wren);
        wren->stallWrites(c.type);
        Events got;
        auto ask = [&](const std::string& who) {
            if (c.type == TYPE_GET_VERSION) {
                rig.manager->queryVersion([&got, who](bool ok, DeviceInfoList) { got.add(who + (ok ? " ok" : " failed")); });
            } else {
                rig.manager->getDeviceBatteryWith([&got, who](std::uint8_t power, std::uint8_t) {
                    got.add(who + (power ? " ok" : " failed"));
                });
            }
        };
        ask("first");
        ASSERT_TRUE(nvtest::runUntil([&] { return wren->stalledWrites() == 1; }, 10s));
        ask("second");
        wren->releaseStalledWrites(c.firstWrite);
        ASSERT_TRUE(got.waitFor("second", 1, 10s));
        ASSERT_TRUE(got.waitFor("first", 1, 10s));
        const bool firstOk = c.firstWrite == nvhid::result::kSuccess;
        EXPECT_EQ(got.all(), (std::vector<std::string>{firstOk ? "first ok" : "first failed", "second ok"}));
        EXPECT_EQ(wren->commandCount(c.type), firstOk ? 2 : 1);
    }
}

// Devices differ in what they sum: a reply whose checksum does not match is still the answer.
TEST(CommandEngine, BadChecksumReplyIsProcessed) {
    DeviceRig rig;
    auto wren = nvsim::makeSimWren();
    wren->setVersions({unit("SN-1", "v.2.0.1 [b]", true, "Main")});
    wren->addFault(TYPE_GET_VERSION, SimFault::BadChecksum);
    rig.plug(wren);
    VersionAnswer answer;
    rig.manager->queryVersion(answer.block());
    ASSERT_TRUE(answer.wait());
    EXPECT_TRUE(answer.ok);
    ASSERT_EQ(answer.list.size(), 1u);
    EXPECT_EQ(answer.list[0]->mVersion, "2.0.1");
    EXPECT_EQ(rig.listener->events.count("resp 160"), 1u);
    EXPECT_EQ(wren->commandCount(TYPE_GET_VERSION), 1);
    EXPECT_TRUE(rig.manager->wrenDevice()->cacheQueue().empty());
}

// A request waiting for its answer when the device is unplugged is answered with its failure
// value, like one made after the unplug; when a later caller took over the answer, that caller.
TEST(CommandEngine, UnplugAnswersTheWaitingRequest) {
    struct Case {
        const char* name;
        std::uint8_t type;
        bool takeOver;
    };
    const Case cases[] = {
        {"version", TYPE_GET_VERSION, false},
        {"version taken over", TYPE_GET_VERSION, true},
        {"battery", WREN_GET_BATTERY, false},
        {"battery taken over", WREN_GET_BATTERY, true},
        {"ANC", WREN_GET_ANC, false},
        {"up-ANC setting", WREN_SET_UP_ANC, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        auto wren = nvsim::makeSimWren();
        wren->addFault(c.type, SimFault::NoReply);
        rig.plug(wren);
        Events got;
        auto ask = [&](const std::string& who) {
            auto tell = [&got, who](bool ok) { got.add(who + (ok ? " ok" : " failed")); };
            switch (c.type) {
                case TYPE_GET_VERSION: rig.manager->queryVersion([tell](bool ok, DeviceInfoList) { tell(ok); }); break;
                case WREN_GET_BATTERY:
                    rig.manager->getDeviceBatteryWith([tell](std::uint8_t p, std::uint8_t) { tell(p != 0); });
                    break;
                case WREN_GET_ANC:
                    rig.manager->getStreamANCWith([tell](std::uint8_t u, std::uint8_t, std::uint8_t) { tell(u != 0); });
                    break;
                default: rig.manager->setUpANCStreamWith(5, [tell](std::uint8_t r) { tell(r != 0); }); break;
            }
        };
        ask("first");
        ASSERT_TRUE(DeviceRig::waitUntilOut(rig.manager->wrenDevice(), c.type));
        if (c.takeOver) ask("second");
        rig.unplug(wren);
        const std::string expected = c.takeOver ? "second failed" : "first failed";
        ASSERT_TRUE(got.waitFor(expected));
        nvtest::spinFor(std::chrono::milliseconds(20));
        EXPECT_EQ(got.all(), (std::vector<std::string>{expected}));
    }
}

// Replies that answer nothing (repeated, or late after a resend) must not let the next command
// start while another one is still out.
TEST(CommandEngine, StrayRepliesDoNotReleaseTheNextCommand) {
    struct Case {
        const char* name;
        bool late;  // else a duplicate
    };
    for (const auto& c : {Case{"duplicate reply", false}, Case{"late reply", true}}) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        auto wren = nvsim::makeSimWren();
        wren->addFault(TYPE_GET_VERSION, c.late ? SimFault::Hold : SimFault::Duplicate);
        rig.plug(wren);

        VersionAnswer version;
        rig.manager->queryVersion(version.block());
        if (c.late) {
            ASSERT_TRUE(DeviceRig::waitForCommands(wren, TYPE_GET_VERSION, 1));
            rig.advance(7500);  // resent; the resend is answered at once
        }
        ASSERT_TRUE(version.wait());
        nvtest::spinFor(std::chrono::milliseconds(20));

        // The battery reply is held: the battery command stays out.
        wren->addFault(WREN_GET_BATTERY, SimFault::Hold);
        Events got;
        rig.manager->getDeviceBatteryWith([&](std::uint8_t, std::uint8_t) { got.add("battery"); });
        ASSERT_TRUE(DeviceRig::waitForCommands(wren, WREN_GET_BATTERY, 1));
        rig.manager->getStreamANCWith([&](std::uint8_t, std::uint8_t, std::uint8_t) { got.add("anc"); });
        if (c.late) wren->releaseHeld(TYPE_GET_VERSION);  // the first version reply, late: answers nothing now
        nvtest::spinFor(std::chrono::milliseconds(50));
        EXPECT_EQ(wren->commandCount(WREN_GET_ANC), 0);  // still queued behind the battery query
        EXPECT_EQ(version.calls, 1);                      // answered once only

        wren->releaseHeld();
        ASSERT_TRUE(got.waitFor("anc"));
        EXPECT_EQ(got.all(), (std::vector<std::string>{"battery", "anc"}));
    }
}

// A listener that issues commands from the time-out notice or the version callback of a given-up
// command must not deadlock the watchdog.
TEST(CommandEngine, TimeOutListenersMayIssueCommands) {
    DeviceRig rig;
    auto wren = nvsim::makeSimWren();
    wren->addFault(TYPE_GET_VERSION, SimFault::NoReply, 6);
    rig.plug(wren);
    struct Requery : NvMeetingUsbHidDelegate {
        std::shared_ptr<DeviceManager> mgr;
        VersionAnswer again;
        std::atomic<int> battery{0};
        void onNvDeviceCMDTimeout(std::uint8_t) override {
            mgr->getDeviceBatteryWith([this](std::uint8_t, std::uint8_t) { ++battery; });
        }
    };
    auto requery = std::make_shared<Requery>();
    requery->mgr = rig.manager;
    rig.manager->registerDelegateWith(requery);

    VersionAnswer first;
    rig.manager->queryVersion([&](bool ok, DeviceInfoList list) {
        first.block()(ok, list);
        if (!ok) rig.manager->queryVersion(requery->again.block());
    });
    ASSERT_TRUE(DeviceRig::waitForCommands(wren, TYPE_GET_VERSION, 1));
    rig.advance(40000);
    ASSERT_TRUE(first.wait());
    EXPECT_FALSE(first.ok);
    ASSERT_TRUE(requery->again.wait());
    EXPECT_TRUE(requery->again.ok);
    EXPECT_TRUE(nvtest::runUntil([&] { return requery->battery == 1; }));
}

// A reset while a command waits lets the waiter go, and the device goes on working.
TEST(CommandEngine, ClearAllCommandReleasesTheWaiter) {
    DeviceRig rig;
    auto wren = nvsim::makeSimWren();
    wren->addFault(WREN_GET_BATTERY, SimFault::NoReply);
    rig.plug(wren);
    std::atomic<int> first{0};
    rig.manager->getDeviceBatteryWith([&](std::uint8_t, std::uint8_t) { ++first; });
    ASSERT_TRUE(DeviceRig::waitForCommands(wren, WREN_GET_BATTERY, 1));
    VersionAnswer queued;  // behind the waiting battery query
    rig.manager->queryVersion(queued.block());

    rig.manager->clearAllCommand();
    EXPECT_TRUE(rig.manager->wrenDevice()->cacheQueue().empty());
    ASSERT_TRUE(queued.wait());  // the stale work item answers its caller
    EXPECT_FALSE(queued.ok);
    EXPECT_TRUE(rig.manager->wrenDevice()->isWatchdogRunning());

    VersionAnswer after;
    rig.manager->queryVersion(after.block());
    ASSERT_TRUE(after.wait());
    EXPECT_TRUE(after.ok);
    rig.advance(40000);  // the cleared command is not reported
    EXPECT_EQ(rig.listener->events.count("timeout"), 0u);
    EXPECT_EQ(first, 0);
}

// A reply to a command from before a reset answers nothing and lets nothing through.
TEST(CommandEngine, ReplyFromBeforeAResetReleasesNothing) {
    DeviceRig rig;
    auto wren = nvsim::makeSimWren();
    wren->addFault(TYPE_GET_VERSION, SimFault::Hold);
    wren->addFault(WREN_GET_BATTERY, SimFault::Hold);
    rig.plug(wren);
    VersionAnswer old;
    rig.manager->queryVersion(old.block());
    ASSERT_TRUE(DeviceRig::waitForCommands(wren, TYPE_GET_VERSION, 1));
    rig.manager->clearAllCommand();

    Events got;
    rig.manager->getDeviceBatteryWith([&](std::uint8_t, std::uint8_t) { got.add("battery"); });
    ASSERT_TRUE(DeviceRig::waitForCommands(wren, WREN_GET_BATTERY, 1));
    rig.manager->getStreamANCWith([&](std::uint8_t, std::uint8_t, std::uint8_t) { got.add("anc"); });
    wren->releaseHeld(TYPE_GET_VERSION);
    ASSERT_TRUE(rig.listener->events.waitFor("resp 160"));
    nvtest::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(wren->commandCount(WREN_GET_ANC), 0);
    EXPECT_EQ(old.calls, 0);

    wren->releaseHeld();
    ASSERT_TRUE(got.waitFor("anc"));
    EXPECT_EQ(got.all(), (std::vector<std::string>{"battery", "anc"}));
}

// A detach releases the waiting command; requests to the detached model are answered at once.
TEST(CommandEngine, DetachReleasesAndRefuses) {
    DeviceRig rig;
    auto wren = nvsim::makeSimWren();
    wren->addFault(TYPE_SET_LIGHT_STATE, SimFault::NoReply);
    rig.plug(wren);
    std::atomic<int> light{0};
    rig.manager->syncLightState(1, [&] { ++light; });
    ASSERT_TRUE(DeviceRig::waitForCommands(wren, TYPE_SET_LIGHT_STATE, 1));
    rig.unplug(wren);
    ASSERT_TRUE(nvtest::runUntil([&] { return light == 1; }));  // the light callback runs however it ended

    Events got;
    VersionAnswer version;
    auto upgrade = std::make_shared<UpgradeListener>();
    rig.manager->queryVersion(version.block());
    rig.manager->getDeviceBatteryWith([&](std::uint8_t p, std::uint8_t s) {
        got.add("battery " + std::to_string(p + s));
    });
    rig.manager->getStreamANCWith([&](std::uint8_t u, std::uint8_t d, std::uint8_t t) {
        got.add("anc " + std::to_string(u + d + t));
    });
    rig.manager->setUpANCStreamWith(3, [&](std::uint8_t r) { got.add("up " + std::to_string(r)); });
    rig.manager->syncLightState(1, [&] { got.add("light"); });
    rig.manager->upgradeStart(upgrade);
    EXPECT_EQ(version.calls, 1);
    EXPECT_FALSE(version.ok);
    EXPECT_EQ(got.all(), (std::vector<std::string>{"battery 0", "anc 0", "up 0", "light"}));
    ASSERT_TRUE(upgrade->events.waitFor("failed"));
    EXPECT_EQ(wren->frames().size(), 1u);
}

// A model object that is not attached can still be called directly. Nothing will ever answer its
// commands (no device, no watchdog, no detach to come), so none of them may hold up its queue, also
// after a reset made while it was detached.
TEST(CommandEngine, ModelsWithoutTheirDeviceNeverBlock) {
    struct Case {
        const char* name;
        bool attachedBefore;
    };
    for (const auto& c : {Case{"never attached", false}, Case{"reset after a detach", true}}) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        auto wren = nvsim::makeSimWren();
        if (c.attachedBefore) {
            rig.plug(wren);
            rig.unplug(wren);
        }
        rig.manager->clearAllCommand();
        auto model = rig.manager->wrenDevice();
        auto upgrade = std::make_shared<UpgradeListener>();
        model->upgradeStart(upgrade);  // kept pending although its send fails
        VersionAnswer after;
        model->queryVersion(after.block());
        ASSERT_TRUE(after.wait());
        EXPECT_FALSE(after.ok);
    }
}

// A send that fails answers the caller at once with the failure value.
TEST(CommandEngine, FailedSendAnswersTheCaller) {
    DeviceRig rig;
    auto wren = nvsim::makeSimWren();
    rig.plug(wren);
    wren->failWrites(nvhid::result::kIOError, 4);
    Events got;
    VersionAnswer version;
    rig.manager->queryVersion(version.block());
    rig.manager->getDeviceBatteryWith([&](std::uint8_t p, std::uint8_t s) {
        got.add("battery " + std::to_string(p + s));
    });
    rig.manager->getStreamANCWith([&](std::uint8_t u, std::uint8_t d, std::uint8_t t) {
        got.add("anc " + std::to_string(u + d + t));
    });
    rig.manager->syncLightState(1, [&] { got.add("light"); });
    ASSERT_TRUE(got.waitFor("light"));
    ASSERT_TRUE(version.wait());
    EXPECT_FALSE(version.ok);
    EXPECT_EQ(got.all(), (std::vector<std::string>{"battery 0", "anc 0", "light"}));
    EXPECT_EQ(rig.listener->events.count("error 发送数据失败!"), 4u);
    EXPECT_TRUE(rig.manager->wrenDevice()->cacheQueue().empty());
    rig.advance(40000);
    EXPECT_EQ(rig.listener->events.count("timeout"), 0u);
}

TEST(CommandEngine, ANCSettings) {
    DeviceRig rig;
    auto wren = nvsim::makeSimWren();
    rig.plug(wren);
    Events got;
    auto record = [&](const char* tag) { return [&got, tag](std::uint8_t r) { got.add(std::string(tag) + std::to_string(r)); }; };

    // Out of range: refused, nothing sent.
    rig.manager->setUpANCStreamWith(258, record("up258="));
    rig.manager->setDownANCStreamWith(-1, record("down-1="));
    EXPECT_EQ(got.all(), (std::vector<std::string>{"up258=0", "down-1=0"}));
    EXPECT_EQ(wren->frames().size(), 0u);

    // A second setting of the same direction while the first is out is sent after it with its own
    // level and answered on its own; a setting of the other direction goes out too.
    wren->addFault(WREN_SET_UP_ANC, SimFault::Hold);
    rig.manager->setUpANCStreamWith(7, record("up7="));
    ASSERT_TRUE(DeviceRig::waitForCommands(wren, WREN_SET_UP_ANC, 1));
    rig.manager->setUpANCStreamWith(255, record("up255="));
    rig.manager->setDownANCStreamWith(2, record("down2="));
    nvtest::spinFor(std::chrono::milliseconds(30));
    EXPECT_EQ(wren->commandCount(WREN_SET_UP_ANC), 1);
    wren->releaseHeld();
    ASSERT_TRUE(got.waitFor("down2="));
    EXPECT_EQ(got.all(), (std::vector<std::string>{"up258=0", "down-1=0", "up7=1", "up255=1", "down2=1"}));
    const auto ups = wren->framesOfType(WREN_SET_UP_ANC);
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[0][6], 7);
    EXPECT_EQ(ups[1][6], 255);
    EXPECT_EQ(wren->upAnc(), 255);
    EXPECT_EQ(wren->downAnc(), 2);
}

// While a firmware feed runs, queries are refused at once with their failure value.
TEST(CommandEngine, QueriesDuringAFeedAreRefused) {
    DeviceRig rig;
    auto wren = nvsim::makeSimWren();
    wren->addFault(TYPE_UPGRADE_FEED, SimFault::Hold);
    rig.plug(wren);
    auto upgrade = std::make_shared<UpgradeListener>();
    rig.manager->upgradeStart(upgrade);
    rig.manager->upgradeFeedData(Bytes(3000, 0x42));
    ASSERT_TRUE(DeviceRig::waitForCommands(wren, TYPE_UPGRADE_FEED, 1));
    EXPECT_TRUE(rig.manager->wrenDevice()->isUpgrading());

    VersionAnswer version;
    Events got;
    rig.manager->queryVersion(version.block());
    rig.manager->getDeviceBatteryWith([&](std::uint8_t p, std::uint8_t s) { got.add(std::to_string(p + s)); });
    EXPECT_EQ(version.calls, 1);
    EXPECT_FALSE(version.ok);
    EXPECT_EQ(got.all(), (std::vector<std::string>{"0"}));
    EXPECT_EQ(wren->commandCount(TYPE_GET_VERSION), 0);

    wren->releaseHeld();
    ASSERT_TRUE(upgrade->events.waitFor("progress 3/3"));
    EXPECT_TRUE(nvtest::runUntil([&] { return !rig.manager->wrenDevice()->isUpgrading(); }));
}

}  // namespace
