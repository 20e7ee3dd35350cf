#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HidTestSupport.h"
#include "NvSimHidDevice/SimHidDevice.h"

namespace {

using hidtest::SimHid;

TEST(NvHIDManager, ListenersHearAttachAndDetach) {
    SimHid sim;
    auto wren = nvsim::makeSimWren();
    EXPECT_FALSE(sim.manager->isConnected());
    sim.plug(wren);
    EXPECT_TRUE(sim.manager->isConnected());
    sim.unplug(wren);
    EXPECT_FALSE(sim.manager->isConnected());
    EXPECT_EQ(sim.recorder->all(), (std::vector<std::string>{"attach 13901/58039", "detach 13901/58039"}));
}

// Devices already present when matching starts are announced like later arrivals.
TEST(NvHIDManager, DevicesPresentAtStartAreAnnounced) {
    auto transport = std::make_shared<nvsim::SimHidTransport>();
    transport->plug(nvsim::makeSimDongle());
    transport->plug(nvsim::makeSimHeron());
    auto mgr = std::make_shared<NvHIDManager>();
    auto rec = std::make_shared<hidtest::Recorder>();
    mgr->registerDelegate(rec);
    mgr->setTransportFactory([transport] { return transport; });
    mgr->createWithDeviceWith(hidtest::allIdentities(), 0);
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("attach") == 2; }));
    EXPECT_EQ(mgr->hid()->hidDeviceArray().size(), 2u);
    mgr->destory();
}

TEST(NvHIDManager, DetachOfOneOfTwoDevicesClearsIsConnected) {
    SimHid sim;
    auto heron = nvsim::makeSimHeron();
    auto wren = nvsim::makeSimWren();
    sim.plug(heron);
    sim.plug(wren);
    sim.unplug(heron);
    EXPECT_FALSE(sim.manager->isConnected());
    EXPECT_EQ(sim.manager->hid()->hidDeviceArray().size(), 1u);
}

// The send by device type tries that model's identities in order; the first present device wins.
TEST(NvHIDManager, SendByTypeFollowsTheIdentityOrder) {
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<nvsim::SimHidDevice>> plugged;
        std::uint64_t type;
        int receiver;  // index into plugged, -1: nobody
    };
    auto mk = [](int which) {
        switch (which) {
            case 0: return nvsim::makeSimHeron();
            case 1: return nvsim::makeSimHeron(true);
            case 2: return nvsim::makeSimWren();
            case 3: return nvsim::makeSimWren(true);
            default: return nvsim::makeSimDongle();
        }
    };
    const Case cases[] = {
        {"second Heron identity alone", {mk(1)}, 1, 0},
        {"first Heron identity before second", {mk(1), mk(0)}, 1, 1},
        {"WrenPro alone", {mk(3)}, 2, 0},
        {"Wren before WrenPro", {mk(3), mk(2)}, 2, 1},
        {"dongle", {mk(2), mk(4)}, 3, 1},
        {"no device of the type", {mk(2)}, 1, -1},
        {"unknown type", {mk(0), mk(2), mk(4)}, 4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimHid sim;
        for (auto& d : c.plugged) sim.plug(d);
        const auto eventsBefore = sim.recorder->all().size();
        const bool ok = sim.manager->sendData(Bytes{9, 9}, c.type, "probe");
        EXPECT_EQ(ok, c.receiver >= 0);
        for (std::size_t i = 0; i < c.plugged.size(); ++i) {
            EXPECT_EQ(c.plugged[i]->frames().size(), static_cast<int>(i) == c.receiver ? 1u : 0u) << i;
        }
        // No device: no log of an error and no listener call.
        if (c.receiver < 0) {
            EXPECT_EQ(sim.recorder->all().size(), eventsBefore);
        }
    }
}

TEST(NvHIDManager, ListenerRegistration) {
    SimHid sim;
    auto a = std::make_shared<hidtest::Recorder>();
    sim.manager->registerDelegate(a);
    sim.manager->registerDelegate(a);
    EXPECT_EQ(sim.manager->getDelegateList().size(), 2u);  // the fixture's and a

    auto wren = nvsim::makeSimWren();
    sim.plug(wren);
    EXPECT_EQ(a->count("attach"), 1u);

    sim.manager->unregisterDelegate(a);
    sim.unplug(wren);
    EXPECT_EQ(a->count("detach"), 0u);

    sim.manager->registerDelegate(a);
    {
        auto list = sim.manager->getDelegateList();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list.back(), a);  // appended after the fixture's
    }

    // Held weakly: a listener that goes away drops out.
    a.reset();
    EXPECT_EQ(sim.manager->getDelegateList().size(), 1u);
}

// A listener may register and unregister listeners while it is being called: the fan-out works on
// a snapshot, so nothing deadlocks and a listener added during an event hears the next one.
TEST(NvHIDManager, ListenersMayChangeTheListDuringAFanOut) {
    SimHid sim;
    struct Changer : UsbHidDelegate {
        std::shared_ptr<NvHIDManager> mgr;
        std::shared_ptr<hidtest::Recorder> late = std::make_shared<hidtest::Recorder>();
        std::shared_ptr<UsbHidDelegate> self;
        void onUsbHidAttachWith(std::int32_t, std::int32_t) override {
            mgr->registerDelegate(late);
            mgr->unregisterDelegate(self);
        }
    };
    auto c = std::make_shared<Changer>();
    c->mgr = sim.manager;
    c->self = c;
    sim.manager->registerDelegate(c);
    auto wren = nvsim::makeSimWren();
    sim.plug(wren);
    EXPECT_EQ(c->late->count("attach"), 0u);
    sim.unplug(wren);
    EXPECT_EQ(c->late->count("detach"), 1u);
    c->self.reset();
}

TEST(NvHIDManager, SecondCreateKeepsTheFirstIdentities) {
    auto transport = std::make_shared<nvsim::SimHidTransport>();
    auto mgr = std::make_shared<NvHIDManager>();
    mgr->setTransportFactory([transport] { return transport; });
    mgr->createWithDeviceWith(nlohmann::json::array({hidtest::identity(DongleProductID, DongleVendorID)}), 0);
    auto first = mgr->hid();
    mgr->createWithDeviceWith(hidtest::allIdentities(), 0);
    EXPECT_EQ(mgr->hid(), first);
    ASSERT_EQ(transport->identities().size(), 1u);
    EXPECT_EQ(transport->identities()[0].productID, DongleProductID);

    // Only the dongle identity matches: a Wren stays unseen.
    transport->plug(nvsim::makeSimWren());
    nvtest::spinFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(first->hidDeviceArray().empty());

    // After destory a new create makes a new device access with the new list.
    mgr->destory();
    EXPECT_FALSE(mgr->hid());
    mgr->createWithDeviceWith(hidtest::allIdentities(), 0);
    EXPECT_NE(mgr->hid(), first);
    EXPECT_EQ(transport->identities().size(), 5u);
    mgr->destory();
}

// Senders on other threads work on the list they fetched while the main thread replaces it.
TEST(NvHIDManager, SendsRaceWithAttachAndDetach) {
    SimHid sim;
    auto wren = nvsim::makeSimWren();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop) sim.manager->sendData(Bytes{4, 0xA0, 0, 0, 0, 0}, 2, "probe");
    });
    for (int i = 0; i < 30; ++i) {
        sim.plug(wren);
        sim.unplug(wren);
    }
    stop = true;
    sender.join();
    EXPECT_TRUE(sim.manager->hid()->hidDeviceArray().empty());
}

// Events a dropped device access still had on their way are not delivered to anybody.
TEST(NvHIDManager, EventsAfterDestoryAreDropped) {
    SimHid sim;
    auto wren = nvsim::makeSimWren();
    sim.transport->plug(wren);  // announcement posted, not yet run
    sim.manager->destory();
    nvtest::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(sim.recorder->count("attach"), 0u);
}

}  // namespace
