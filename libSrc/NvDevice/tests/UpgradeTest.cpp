#include <gtest/gtest.h>

#include "DeviceRig.h"
#include "NvCommonLib/FileUtils.h"
#include "NvSimHidDevice/SimHidDevice.h"

namespace {

using namespace devtest;
using nvsim::SimFault;

Bytes imageOf(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

std::string md5Of(const Bytes& b) { return MD5Utils::md5Hex(b.data(), b.size()); }

std::string writeImage(const nvtest::TempDir& dir, const Bytes& image) {
    const std::string path = dir.file("firmware.bin");
    nvtest::writeFile(path, std::string(image.begin(), image.end()));
    return path;
}

TEST(FirmwareUpgrade, FullUpgradeOfEachModel) {
    struct Case {
        const char* name;
        std::shared_ptr<nvsim::SimHidDevice> (*make)();
        std::size_t size;
        std::vector<int> packets;
        std::size_t lastFrameSize;
    };
    const Case cases[] = {
        {"Heron 2032", [] { return nvsim::makeSimHeron(); }, 2032, {1, 2}, 1024},
        {"Heron 2033", [] { return nvsim::makeSimHeron(); }, 2033, {1, 2, 3}, 6 + 2 + 1},
        {"Wren 2032", [] { return nvsim::makeSimWren(); }, 2032, {1, 2}, 1024},
        {"Wren 2033", [] { return nvsim::makeSimWren(); }, 2033, {1, 2, 3}, 1024},
        {"dongle 2033", [] { return nvsim::makeSimDongle(); }, 2033, {1, 2, 3}, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        nvtest::TempDir dir;
        auto dev = c.make();
        rig.plug(dev);
        const Bytes image = imageOf(c.size);
        auto listener = std::make_shared<UpgradeListener>();
        rig.manager->upgradeStart(listener);
        rig.manager->upgradeFeedFile(writeImage(dir, image));
        rig.manager->upgradeEnd(md5Of(image));
        ASSERT_TRUE(listener->events.waitFor("rebooting"));

        std::vector<std::string> expected{"start"};
        const auto n = c.packets.size();
        for (std::size_t i = 1; i <= n; ++i) expected.push_back("progress " + std::to_string(i) + "/" + std::to_string(n));
        expected.push_back("rebooting");
        EXPECT_EQ(listener->events.all(), expected);

        EXPECT_EQ(dev->packetIndices(), c.packets);
        EXPECT_EQ(dev->receivedImage(), image);
        EXPECT_TRUE(dev->lastDigestMatched());
        EXPECT_EQ(dev->malformedFrames(), 0);
        const auto feeds = dev->framesOfType(TYPE_UPGRADE_FEED);
        ASSERT_EQ(feeds.size(), n);
        EXPECT_EQ(feeds.back().size(), c.lastFrameSize);
        EXPECT_EQ(feeds.front().size(), 1024u);
        // The listener is let go once the device has answered the end.
        EXPECT_TRUE(nvtest::runUntil([&] {
            return !rig.manager->heronDevice()->upgradeProtocol() && !rig.manager->wrenDevice()->upgradeProtocol() &&
                   !rig.manager->dongleDevice()->upgradeProtocol();
        }));
    }
}

// The device's verdict on the image decides the outcome; either way the listener is let go.
TEST(FirmwareUpgrade, EndReplyDecides) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> code;
        const char* outcome;
    };
    const Case cases[] = {{"code 1", 1, "rebooting"}, {"code 0", 0, "failed"}, {"code 7", 7, "failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        auto wren = nvsim::makeSimWren();
        wren->forceUpgradeEndCode(c.code);
        rig.plug(wren);
        const Bytes image = imageOf(1500);
        auto listener = std::make_shared<UpgradeListener>();
        rig.manager->upgradeStart(listener);
        rig.manager->upgradeFeedData(image);
        std::string md5 = md5Of(image);
        std::transform(md5.begin(), md5.end(), md5.begin(), [](unsigned char ch) { return std::toupper(ch); });
        rig.manager->upgradeEnd(md5);  // either case is taken
        ASSERT_TRUE(listener->events.waitFor(c.outcome));
        EXPECT_TRUE(wren->lastDigestMatched());
        EXPECT_TRUE(nvtest::runUntil([&] { return rig.manager->wrenDevice()->upgradeProtocol() == nullptr; }));

        // The device state is left alone: the next command works.
        VersionAnswer next;
        rig.manager->queryVersion(next.block());
        ASSERT_TRUE(next.wait());
        EXPECT_TRUE(next.ok);
    }
}

// The image and its end go to the model the upgrade began on, never to another model that became
// the attached one in between (by arriving, or by staying when the first one left).
TEST(FirmwareUpgrade, ImageStaysWithTheModelItBeganOn) {
    struct Case {
        const char* name;
        bool wrenLeaves;  // else a Heron arrives
    };
    for (const auto& c : {Case{"Wren leaves, Heron stays", true}, Case{"Heron arrives", false}}) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        auto heron = nvsim::makeSimHeron();
        auto wren = nvsim::makeSimWren();
        if (c.wrenLeaves) rig.plug(heron);
        rig.plug(wren);
        ASSERT_EQ(rig.manager->connectDeviceType(), DEVICE_MODEL_WREN);
        auto listener = std::make_shared<UpgradeListener>();
        rig.manager->upgradeStart(listener);
        ASSERT_TRUE(listener->events.waitFor("start"));
        ASSERT_TRUE(DeviceRig::waitForCommands(wren, TYPE_UPGRADE_BEGIN, 1));
        if (c.wrenLeaves) {
            rig.unplug(wren);
        } else {
            rig.plug(heron);
        }
        ASSERT_EQ(rig.manager->connectDeviceType(), DEVICE_MODEL_HERON);

        const Bytes image = imageOf(2033);
        rig.manager->upgradeFeedData(image);
        rig.manager->upgradeEnd(md5Of(image));
        ASSERT_TRUE(listener->events.waitFor(c.wrenLeaves ? "failed" : "rebooting"));
        nvtest::spinFor(std::chrono::milliseconds(50));
        EXPECT_EQ(heron->commandCount(TYPE_UPGRADE_FEED), 0);
        EXPECT_EQ(heron->commandCount(TYPE_UPGRADE_END), 0);
        EXPECT_EQ(listener->events.count("failed") + listener->events.count("rebooting"), 1u);
        if (!c.wrenLeaves) {
            EXPECT_EQ(wren->receivedImage(), image);
            EXPECT_TRUE(wren->lastDigestMatched());
        }
    }
}

// Every way the upgrade can break ends in one onUpgradeFailed.
TEST(FirmwareUpgrade, FailuresAreReported) {
    struct Case {
        const char* name;
        void (*script)(nvsim::SimHidDevice&);
        bool unreadableFile;
        std::string md5;  // empty: the image's
        int feedsSent;    // -1: do not check
        bool endSent;
    };
    const Case cases[] = {
        {"detach during the feed", [](nvsim::SimHidDevice& d) { d.addFault(TYPE_UPGRADE_FEED, SimFault::Detach); },
         false, "", 1, false},
        {"unreadable file", [](nvsim::SimHidDevice&) {}, true, "", 0, true},
        {"not an MD5 text", [](nvsim::SimHidDevice&) {}, false, "xyz", 3, false},
        {"digest of another image", [](nvsim::SimHidDevice&) {}, false, std::string(32, '0'), 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        nvtest::TempDir dir;
        auto wren = nvsim::makeSimWren();
        c.script(*wren);
        rig.plug(wren);
        const Bytes image = imageOf(3000);
        auto listener = std::make_shared<UpgradeListener>();
        rig.manager->upgradeStart(listener);
        rig.manager->upgradeFeedFile(c.unreadableFile ? dir.file("missing.bin") : writeImage(dir, image));
        rig.manager->upgradeEnd(c.md5.empty() ? md5Of(image) : c.md5);
        ASSERT_TRUE(listener->events.waitFor("failed"));
        nvtest::spinFor(std::chrono::milliseconds(50));
        EXPECT_EQ(listener->events.count("failed"), 1u);
        EXPECT_EQ(listener->events.count("rebooting"), 0u);
        EXPECT_EQ(wren->commandCount(TYPE_UPGRADE_FEED), c.feedsSent);
        // The end and the feed's own wind-up run on the device's queue, maybe after the report.
        if (c.endSent) {
            EXPECT_TRUE(nvtest::runUntil([&] { return wren->commandCount(TYPE_UPGRADE_END) > 0; }, 10s));
        } else {
            EXPECT_EQ(wren->commandCount(TYPE_UPGRADE_END), 0);
        }
        EXPECT_TRUE(nvtest::runUntil([&] { return !rig.manager->wrenDevice()->isUpgrading(); }, 10s));
    }
}

// An acknowledgement that names another packet than the one waiting answers nothing: the packet
// waits on, is resent, and the upgrade goes through. Seen from a device that answers a resent
// packet twice: the late second answer arrives while the next packet waits.
TEST(FirmwareUpgrade, AcknowledgementOfAnotherPacketIsIgnored) {
    struct Case {
        const char* name;
        std::vector<SimFault> script;  // for the packets as they are sent, resends included
        std::size_t held;              // replies held back until the next packet is out
    };
    const Case cases[] = {
        {"late answer of a resent packet", {SimFault::Hold, SimFault::Answer, SimFault::Hold}, 2},
        {"packet acknowledged with another index", {SimFault::WrongAck}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        auto wren = nvsim::makeSimWren();
        for (auto f : c.script) wren->addFault(TYPE_UPGRADE_FEED, f);
        rig.plug(wren);
        const Bytes image = imageOf(3000);
        auto listener = std::make_shared<UpgradeListener>();
        rig.manager->upgradeStart(listener);
        rig.manager->upgradeFeedData(image);
        rig.manager->upgradeEnd(md5Of(image));
        ASSERT_TRUE(DeviceRig::waitForCommands(wren, TYPE_UPGRADE_FEED, 1));
        nvtest::spinFor(std::chrono::milliseconds(30));
        EXPECT_EQ(listener->events.count("progress"), 0u);  // packet 1 still waits

        rig.advance(7500);  // packet 1 resent and answered
        if (c.held > 0) {
            ASSERT_TRUE(DeviceRig::waitForCommands(wren, TYPE_UPGRADE_FEED, 3));
            ASSERT_TRUE(nvtest::runUntil([&] { return wren->heldCount() == c.held; }));
            wren->releaseHeld();  // packet 1's first answer, late, then packet 2's
        }
        ASSERT_TRUE(listener->events.waitFor("rebooting"));
        EXPECT_EQ(listener->events.all(),
                  (std::vector<std::string>{"start", "progress 1/3", "progress 2/3", "progress 3/3", "rebooting"}));
        EXPECT_EQ(wren->packetIndices(), (std::vector<int>{1, 1, 2, 3}));
        EXPECT_EQ(wren->receivedImage(), image);
        EXPECT_TRUE(wren->lastDigestMatched());
    }
}

// A packet or the end without an answer is resent, then given up: the upgrade ends with one
// onUpgradeFailed (the listener must not wait for ever).
TEST(FirmwareUpgrade, CommandGivenUp) {
    struct Case {
        const char* name;
        std::uint8_t type;
        int progress;  // progress calls before the failure
    };
    for (const auto& c : {Case{"packet", TYPE_UPGRADE_FEED, 0}, Case{"end", TYPE_UPGRADE_END, 4}}) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        auto heron = nvsim::makeSimHeron();
        heron->addFault(c.type, SimFault::NoReply, 6);
        rig.plug(heron);
        auto listener = std::make_shared<UpgradeListener>();
        const Bytes image = imageOf(4000);
        rig.manager->upgradeStart(listener);
        rig.manager->upgradeFeedData(image);
        rig.manager->upgradeEnd(md5Of(image));
        ASSERT_TRUE(DeviceRig::waitForCommands(heron, c.type, 1));
        rig.advance(31000);
        ASSERT_TRUE(listener->events.waitFor("failed"));
        EXPECT_EQ(rig.listener->events.count("timeout " + std::to_string(c.type)), 1u);
        EXPECT_EQ(heron->commandCount(c.type), 6);
        nvtest::spinFor(std::chrono::milliseconds(20));
        EXPECT_EQ(listener->events.count("failed"), 1u);
        EXPECT_EQ(listener->events.count("progress"), static_cast<std::size_t>(c.progress));
        EXPECT_EQ(listener->events.count("rebooting"), 0u);
        EXPECT_TRUE(nvtest::runUntil([&] { return !rig.manager->heronDevice()->isUpgrading(); }));
    }
}

}  // namespace
