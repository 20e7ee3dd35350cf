/*
 * Drives the device layer through a facade over simulated devices and checks what its senders and
 * listeners see. Each test plugs devices in, takes the device access from the manager and then
 * sends, unplugs or injects a report. Results are read from three places: the return value, the
 * failure count kept by the device access, and the events noted by the fixture's recorder.
 * Plugging and unplugging wait for the listener event, so the checks after them see the settled
 * state.
 */
#include <gtest/gtest.h>

#include "HidTestSupport.h"
#include "NvSimHidDevice/SimHidDevice.h"

namespace {

using hidtest::SimHid;
constexpr std::int32_t kTimeout = nvhid::result::kTimeout;
constexpr std::int32_t kIOError = nvhid::result::kIOError;

// A script of sends: 'T' a time-out, 'E' another failure, 'S' a success, 'R' a removal of another
// device (which resets the count). The exception must come exactly at the listed steps.
TEST(UsbHid, TenTimeOutsInARowRaiseTheExceptionOnce) {
    struct Case {
        const char* name;
        std::string script;
        // Zero-based, and an 'R' step takes an index too. In "TTTTETTTTETT" the time-outs before
        // the last step number 4 + 4 + 1 = 9, so index 11 brings the tenth.
        std::vector<std::size_t> exceptionAfter;  // indices into the script
    };
    const std::string ten(10, 'T');
    const Case cases[] = {
        {"nine then success resets", std::string(9, 'T') + "S" + std::string(9, 'T'), {}},
        {"other failures do not count or reset", "TTTTETTTTETT", {11}},
        {"removal between nine and ten resets", std::string(9, 'T') + "RT", {}},
        {"eleventh does not raise again", ten + "TTT", {9}},
        {"raised again after a reset", ten + "S" + ten, {9, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimHid sim;
        auto wren = nvsim::makeSimWren();
        auto other = nvsim::makeSimDongle();
        sim.plug(wren);
        sim.plug(other);
        auto hid = sim.manager->hid();
        auto dev = hid->getDeviceRefWith(WrenProductID, WrenVendorID);
        // A null device also makes a send return false but leaves the count alone, so without this
        // stop the 'T' steps would fail for the wrong reason.
        ASSERT_TRUE(dev);
        std::vector<std::size_t> raisedAt;
        for (std::size_t i = 0; i < c.script.size(); ++i) {
            const char step = c.script[i];
            if (step == 'R') {
                // The device under test stays plugged in, so dev remains usable for the steps that
                // follow. The other device is not plugged in again, which limits a script to one
                // 'R'.
                sim.unplug(other);
                continue;
            }
            if (step == 'T') wren->failWrites(kTimeout);
            if (step == 'E') wren->failWrites(kIOError);
            const auto before = sim.recorder->count("exception");
            const bool ok = hid->sendData(Bytes{4, 0xA0, 0, 0, 0, 0}, dev, "t", true, false);
            EXPECT_EQ(ok, step == 'S');
            // Comparing right after the send ties the exception to this step; it relies on
            // listeners being called before sendData returns.
            if (sim.recorder->count("exception") > before) raisedAt.push_back(i);
        }
        EXPECT_EQ(raisedAt, c.exceptionAfter);
        EXPECT_EQ(sim.recorder->count("exception " + std::to_string(kTimeout)), c.exceptionAfter.size());
    }
}

TEST(UsbHid, FailedSendReportsTheErrorAndSuccessReportsTheLength) {
    SimHid sim;
    auto wren = nvsim::makeSimWren();
    sim.plug(wren);
    auto hid = sim.manager->hid();
    auto dev = hid->getDeviceRefWith(WrenProductID, WrenVendorID);

    // Three failures stay below the ten that raise the exception, and they are used up by the
    // loop, so the next send succeeds and clears the count.
    wren->failWrites(kTimeout, 3);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(hid->sendData(Bytes{4}, dev, "x", true, false));
    EXPECT_EQ(hid->sendMsgFailedCount(), 3);
    EXPECT_EQ(sim.recorder->count("error 发送数据失败!"), 3u);

    EXPECT_TRUE(hid->sendData(Bytes(1024, 0), dev, "label", true, false));
    EXPECT_EQ(hid->sendMsgFailedCount(), 0);
    EXPECT_EQ(sim.recorder->count("sent 1024 label"), 1u);
}

TEST(UsbHid, NullDeviceNeverReachesTheDevice) {
    SimHid sim;
    auto wren = nvsim::makeSimWren();
    sim.plug(wren);
    auto hid = sim.manager->hid();
    // A starting value other than zero tells the outcomes apart: a reset would give 0, a counted
    // failure 5.
    hid->setSendMsgFailedCount(4);
    EXPECT_FALSE(hid->sendData(Bytes{4, 0xA0}, nullptr, "x", true, false));
    EXPECT_EQ(hid->sendMsgFailedCount(), 4);
    EXPECT_EQ(sim.recorder->count("error 没有找到设备"), 1u);
    EXPECT_TRUE(wren->frames().empty());
}

TEST(UsbHid, RemovalResetsTheCountAndRefreshesTheList) {
    SimHid sim;
    auto a = nvsim::makeSimHeron();
    auto b = nvsim::makeSimHeron(true);
    sim.plug(a);
    sim.plug(b);
    auto hid = sim.manager->hid();
    ASSERT_EQ(hid->hidDeviceArray().size(), 2u);
    hid->setSendMsgFailedCount(7);
    sim.unplug(a);
    EXPECT_EQ(hid->sendMsgFailedCount(), 0);
    ASSERT_EQ(hid->hidDeviceArray().size(), 1u);
    // The survivor must be the second identity, which shows that the right entry was dropped and
    // not merely that the list shrank.
    EXPECT_EQ(hid->hidDeviceArray()[0]->productId(), secondProductID);
    EXPECT_FALSE(hid->getDeviceRefWith(primaryProductID, primaryVendorID));
}

// The list holds a new device by the time anybody hears of it, so a send made in the attach
// callback finds the device.
TEST(UsbHid, AttachedDeviceIsInTheListWhenListenersHear) {
    SimHid sim;
    struct SendOnAttach : UsbHidDelegate {
        std::shared_ptr<NvHIDManager> mgr;
        bool sent = false;
        void onUsbHidAttachWith(std::int32_t, std::int32_t) override {
            sent = mgr->sendData(Bytes{3, 0xA0, 0, 0, 0, 0}, 1, "TYPE_GET_VERSION");
        }
    };
    auto l = std::make_shared<SendOnAttach>();
    l->mgr = sim.manager;
    // The manager holds listeners weakly, so the local l keeps this one registered until the test
    // ends.
    sim.manager->registerDelegate(l);
    auto heron = nvsim::makeSimHeron();
    sim.plug(heron);
    EXPECT_TRUE(l->sent);
    EXPECT_EQ(heron->commandCount(0xA0), 1);
}

TEST(UsbHid, InputReportsReachTheListenersWithTheirReportId) {
    SimHid sim;
    auto heron = nvsim::makeSimHeron();
    sim.plug(heron);
    heron->sendRaw(Bytes{3, 0xB2, 1, 0, 1, 0, 1});
    // The report arrives asynchronously. Stopping here on a miss also protects the at(0) below
    // from an empty list.
    ASSERT_TRUE(nvtest::runUntil([&] { return sim.recorder->count("recv") == 1; }));
    EXPECT_EQ(sim.recorder->count("recv 3"), 1u);
    // The leading 3 is passed as the report id and also stays in the data, so listeners get all
    // seven bytes.
    EXPECT_EQ(sim.recorder->received.get().at(0), (Bytes{3, 0xB2, 1, 0, 1, 0, 1}));
}

}  // namespace
