// Firmware installation over the simulated devices, in virtual time: the exact events the page
// receives, from the request to the confirmed reboot or the failure.
#include <gtest/gtest.h>

#include "DeviceBridgeRig.h"
#include "NvCommonLib/FileUtils.h"
#include "NvDevice/DeviceCommand.h"
#include "NvHID/UsbHid.h"
#include "NvSimHidDevice/SimHidDevice.h"

namespace {

using namespace devbridgetest;

std::string progress(int state, int percent) {
    return R"({"event":"installFirmwareProgress", "data": {"installState": ")" + std::to_string(state) +
           R"(", "installPrecent": )" + std::to_string(percent) + "}}";
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        folder = *rig.bridge->mFirmwareRootPath();
        wren->setVersions({unit("SN-W1", "v.2.0.1 [B3]", true, "Wren Main")});
        rig.plug(wren, DEVICE_MODEL_WREN);
        settle();
        // The attach's own step has run (and the battery timer's first firing for the Wren).
        ASSERT_TRUE(nvtest::runUntil([&] { return updates() == 2; }));
    }
    // Lets work on the virtual clock (the steps after an attach, pacing, retries) run.
    void advance(std::int64_t ms) {
        for (std::int64_t done = 0; done < ms; done += 100) {
            rig.clock->advance(std::min<std::int64_t>(100, ms - done));
            nvtest::spinFor(std::chrono::milliseconds(1));
        }
    }
    void settle() { advance(1500); }
    bool advanceUntil(const std::function<bool()>& pred, std::int64_t maxMs = 2000000) {
        for (std::int64_t done = 0; done < maxMs && !pred(); done += 100) {
            rig.clock->advance(100);
            nvtest::spinFor(std::chrono::milliseconds(1));
        }
        return pred();
    }
    // The image in the firmware folder; its digest.
    std::string image(const std::string& name, std::size_t size) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
        nvtest::writeFile(folder + "/" + name, content);
        return FileUtils::fileMD5(folder + "/" + name);
    }
    bool install(const std::string& name, const std::string& md5) {
        PageDouble::Answer answer;
        rig.bridge->call("installFirmware", {{"url", "https://h/" + name}, {"name", name}, {"md5", md5}, {"version", "2.1"}}, answer);
        EXPECT_EQ(answer.count, 1);
        return answer.last() == true;
    }
    std::vector<std::string> installEvents() {
        std::vector<std::string> out;
        for (const auto& e : rig.page.events()) {
            if (e.rfind(R"({"event":"installFirmwareProgress")", 0) == 0) out.push_back(e);
        }
        return out;
    }
    std::size_t updates() {
        std::size_t n = 0;
        for (const auto& e : rig.page.events()) n += e == R"({"event":"updateDeviceInfo"})";
        return n;
    }
    bool lastIs(const std::string& event) {
        const auto events = installEvents();
        return !events.empty() && events.back() == event;
    }
    // The device reboots: it leaves and comes back after `awayMs`.
    void reboot(std::int64_t awayMs) {
        rig.transport->unplug(wren);
        ASSERT_TRUE(nvtest::runUntil([&] { return !rig.bridge->isUsbHidAttach(); }));
        advance(awayMs);
        rig.transport->plug(wren);
        ASSERT_TRUE(nvtest::runUntil([&] { return rig.bridge->isUsbHidAttach(); }));
    }

    BridgeRig rig;
    std::shared_ptr<nvsim::SimHidDevice> wren = nvsim::makeSimWren();
    std::string folder;
};

TEST_F(Install, TransferRebootAndConfirmation) {
    const std::string endEvent =
        R"({"event":"installFirmwareProgress", "data": {"installState": "2", "installPrecent": 100, "deviceInfo": [{"major":1,"name":"Wren Main","sn":"SN-W1","version":"2.0.1"}]}})";
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<int> transfer;  // the percentages of the transfer
    };
    std::vector<int> many{0};  // the first packet gives 0, pushed once more after the start's 0
    for (int p = 1; p <= 200; ++p) {
        if (p * 90 / 200 != many.back()) many.push_back(p * 90 / 200);
    }
    const Case cases[] = {
        {"two packets", 2032, {45, 90}},
        {"one packet", 1000, {90}},
        {"200 packets", 200 * 1016, many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = installEvents().size();
        const std::string md5 = image("fw.bin", c.size);
        ASSERT_TRUE(install("fw.bin", md5));
        ASSERT_TRUE(advanceUntil([&] { return lastIs(progress(1, 90)); })) << ::testing::PrintToString(installEvents());
        // A cascade report while the reboot is awaited pushes nothing.
        const std::size_t updatesBefore = updates();
        wren->sendReport(TYPE_REPORT_CASCADE_CHANGE, {});
        reboot(5000);  // one tick of the reboot timer while the device is away
        ASSERT_TRUE(advanceUntil([&] { return lastIs(endEvent); })) << ::testing::PrintToString(installEvents());
        EXPECT_EQ(updates(), updatesBefore);

        std::vector<std::string> expected{progress(0, 0)};
        for (int p : c.transfer) expected.push_back(progress(0, p));
        expected.push_back(progress(1, 90));
        expected.push_back(progress(1, 91));
        expected.push_back(endEvent);
        const auto events = installEvents();
        EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()), expected);
        EXPECT_TRUE(wren->lastDigestMatched());
        EXPECT_EQ(rig.bridge->mProgress(), -1);
        // After the end, a cascade report asks the page to refresh 3 s later.
        // The report has been handled once its 3 s step waits on the clock.
        const std::size_t timersBefore = rig.clock->pending();
        wren->sendReport(TYPE_REPORT_CASCADE_CHANGE, {});
        ASSERT_TRUE(nvtest::runUntil([&] { return rig.clock->pending() > timersBefore; }));
        const std::size_t n = updates();
        advance(3000);
        EXPECT_TRUE(nvtest::runUntil([&] { return updates() == n + 1; }));
    }
}

TEST_F(Install, NoReturnWithinTheRebootTimeIsATimeoutWithoutLaterEnd) {
    ASSERT_TRUE(install("fw.bin", image("fw.bin", 2032)));
    ASSERT_TRUE(advanceUntil([&] { return lastIs(progress(1, 90)); }));
    rig.transport->unplug(wren);
    ASSERT_TRUE(advanceUntil([&] { return lastIs(progress(4, 0)); }, 130000));
    std::vector<std::string> expected{progress(1, 90)};
    for (int p = 91; p <= 99; ++p) expected.push_back(progress(1, p));
    expected.push_back(progress(4, 0));
    const auto events = installEvents();
    EXPECT_EQ(std::vector<std::string>(events.end() - 11, events.end()), expected);
    // The device comes back later: no confirmation follows the time-out.
    rig.transport->plug(wren);
    advance(20000);
    EXPECT_TRUE(lastIs(progress(4, 0)));
}

TEST_F(Install, SerialsThatNeverMatchFailAfterTheLastTry) {
    ASSERT_TRUE(install("fw.bin", image("fw.bin", 2032)));
    ASSERT_TRUE(advanceUntil([&] { return lastIs(progress(1, 90)); }));
    const int queriesBefore = wren->commandCount(TYPE_GET_VERSION);
    wren->setVersions({unit("SN-OTHER", "v.2.1.0 [B1]", true, "Wren Main")});
    reboot(100);
    ASSERT_TRUE(advanceUntil([&] { return lastIs(progress(3, 0)); }, 60000)) << ::testing::PrintToString(installEvents());
    EXPECT_EQ(wren->commandCount(TYPE_GET_VERSION) - queriesBefore, 7);  // tries 0 to 6, 5 s apart
    for (const auto& e : installEvents()) EXPECT_EQ(e.find(R"("installState": "2")"), std::string::npos);
}

TEST_F(Install, RefusedRequests) {
    // A file whose content is not the requested image: nothing goes to the device.
    image("fw.bin", 2032);
    EXPECT_FALSE(install("fw.bin", MD5Utils::md5Hex("another image")));
    EXPECT_TRUE(lastIs(progress(3, 0)));
    // A missing file.
    EXPECT_FALSE(install("missing.bin", MD5Utils::md5Hex("x")));
    EXPECT_TRUE(nvtest::runUntil([&] { return installEvents().size() == 2; }));
    EXPECT_TRUE(lastIs(progress(3, 0)));
    EXPECT_EQ(wren->commandCount(TYPE_UPGRADE_BEGIN), 0);
    EXPECT_EQ(wren->commandCount(TYPE_UPGRADE_FEED), 0);

    // A second request while the first one feeds the device.
    const std::string md5 = image("big.bin", 100 * 1016);
    ASSERT_TRUE(install("big.bin", md5));
    ASSERT_TRUE(advanceUntil([&] { return wren->commandCount(TYPE_UPGRADE_FEED) >= 1; }));
    EXPECT_FALSE(install("big.bin", md5)) << ::testing::PrintToString(installEvents());
    EXPECT_EQ(rig.bridge->mFirmwareFileInfo()->mInstallState, UState::FEED);
    // Detached during the transfer: failed.
    rig.transport->unplug(wren);
    ASSERT_TRUE(advanceUntil([&] { return lastIs(progress(3, 0)); }));
    // Without a device: refused and failed.
    EXPECT_FALSE(install("big.bin", md5));
    EXPECT_TRUE(lastIs(progress(3, 0)));
}

TEST_F(Install, DeviceRefusingTheImageFails) {
    wren->forceUpgradeEndCode(0);  // the device refuses the image
    ASSERT_TRUE(install("fw.bin", image("fw.bin", 2032)));
    ASSERT_TRUE(advanceUntil([&] { return lastIs(progress(3, 0)); })) << ::testing::PrintToString(installEvents());
    EXPECT_EQ(installEvents().front(), progress(0, 0));
}

TEST_F(Install, TimeoutExceptionsShowTips) {
    rig.bridge->onNvDeviceException(kIOReturnTimeout);
    rig.bridge->onNvDeviceException(-1);
    std::vector<std::string> tips;
    for (const auto& e : rig.page.events()) {
        if (e.find(R"("tips")") != std::string::npos) tips.push_back(e);
    }
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(tips[0]),
              (nlohmann::json{{"event", "tips"}, {"data", {{"title", "Tips"}, {"subtitle", "Timeout"}}}}));
}

}  // namespace

namespace {

using namespace devbridgetest;

// The Heron leaves after the begin command and is expected back within 10 s.
TEST(HeronInstall, ReturnWithinTheWaitOrNeverLeaving) {
    for (bool leaves : {true, false}) {
        SCOPED_TRACE(leaves ? "leaves and returns" : "never leaves");
        BridgeRig rig;
        auto heron = nvsim::makeSimHeron();
        heron->setVersions({unit("SN-H1", "v.1.4.2 [B17]", true, "Heron Main")});
        rig.plug(heron, DEVICE_MODEL_HERON);
        auto advance = [&](std::int64_t ms) {
            for (std::int64_t done = 0; done < ms; done += 100) {
                rig.clock->advance(100);
                nvtest::spinFor(std::chrono::milliseconds(1));
            }
        };
        advance(1500);
        // The attach's own step has run (it would count as the device's return otherwise).
        ASSERT_TRUE(nvtest::runUntil([&] { return rig.page.eventCount() == 1; }));
        const std::string folder = *rig.bridge->mFirmwareRootPath();
        nvtest::writeFile(folder + "/h.bin", std::string(2032, 'h'));
        PageDouble::Answer answer;
        rig.bridge->call("installFirmware", {{"name", "h.bin"}, {"md5", FileUtils::fileMD5(folder + "/h.bin")}}, answer);
        ASSERT_EQ(answer.last(), true);
        ASSERT_TRUE(nvtest::runUntil([&] { return rig.bridge->upgradeInterrupt(); }));
        if (leaves) {
            ASSERT_TRUE(nvtest::runUntil([&] {
                rig.clock->advance(10);
                return heron->commandCount(TYPE_UPGRADE_BEGIN) == 1;
            }));
            rig.transport->unplug(heron);
            ASSERT_TRUE(nvtest::runUntil([&] { return !rig.bridge->isUsbHidAttach(); }));
            rig.transport->plug(heron);
            ASSERT_TRUE(nvtest::runUntil([&] { return rig.bridge->isUsbHidAttach(); }));
        }
        auto installEvents = [&] {
            std::vector<std::string> out;
            for (const auto& e : rig.page.events()) {
                if (e.rfind(R"({"event":"installFirmwareProgress")", 0) == 0) out.push_back(e);
            }
            return out;
        };
        const std::string rebooting = progress(1, 90);
        ASSERT_TRUE(nvtest::runUntil(
            [&] {
                rig.clock->advance(100);
                const auto events = installEvents();
                return !events.empty() && events.back() == rebooting;
            },
            std::chrono::seconds(20)))
            << ::testing::PrintToString(installEvents());
        std::vector<std::string> expected{progress(0, 0)};
        if (leaves) expected.push_back(progress(0, 0));  // the begin command again once it is back
        expected.push_back(progress(0, 45));
        expected.push_back(progress(0, 90));
        expected.push_back(rebooting);
        EXPECT_EQ(installEvents(), expected);
        EXPECT_EQ(heron->commandCount(TYPE_UPGRADE_BEGIN), leaves ? 2 : 1);
    }
}

}  // namespace
