#include "NvMeetingKit/ClassicBluetoothMonitor.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "nvtest/NvTest.h"
#include "nvtest/PrivateBus.h"

namespace {

using Event = std::pair<bool, std::string>;

class ClassicBluetoothMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok());
        ASSERT_TRUE(bluez.ok());
        headset = bluez.addDevice("00:11:22:33:44:55", "Heron Headset");
    }
    ClassicBluetoothMonitor::Delegate recorder(std::vector<Event>& into) {
        return [&into](bool connected, const std::string& name) { into.emplace_back(connected, name); };
    }
    // Connects and disconnects the headset, waiting until `events` has seen both when it should.
    bool toggleHeadset(std::vector<Event>& events) {
        const auto before = events.size();
        bluez.setConnected(headset, true);
        bluez.setConnected(headset, false);
        return nvtest::runUntil([&] { return events.size() >= before + 2; }, std::chrono::seconds(5));
    }

    nvtest::PrivateBus bus;
    nvtest::BluezStandIn bluez{bus};
    std::string headset;
    std::shared_ptr<ClassicBluetoothMonitor> monitor = std::make_shared<ClassicBluetoothMonitor>();
};

}  // namespace

TEST_F(ClassicBluetoothMonitorTest, ReportsAConnectAndADisconnectWithTheName) {
    std::vector<Event> events;
    monitor->listen(recorder(events));
    EXPECT_TRUE(monitor->isListening());
    ASSERT_TRUE(toggleHeadset(events));
    EXPECT_EQ(events, (std::vector<Event>{{true, "Heron Headset"}, {false, "Heron Headset"}}));
    EXPECT_FALSE(monitor->getIsConnect());
    EXPECT_EQ(monitor->getDeviceName(), "Heron Headset");
}

TEST_F(ClassicBluetoothMonitorTest, DevicesWithoutANameOrOfBluetoothLeAreNotReported) {
    const auto unnamed = bluez.addDevice("00:00:00:00:00:01", std::nullopt);
    const auto le = bluez.addDevice("00:00:00:00:00:02", "LE Tag", false);
    std::vector<Event> events;
    monitor->listen(recorder(events));
    bluez.setConnected(unnamed, true);
    bluez.setConnected(le, true);
    ASSERT_TRUE(toggleHeadset(events));  // arrives after the two above
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, "Heron Headset");
}

TEST_F(ClassicBluetoothMonitorTest, UnlistenStopsTheReportsAndKeepsTheDelegate) {
    std::vector<Event> events;
    monitor->unlisten();  // never listened: nothing happens
    monitor->listen(recorder(events));
    monitor->unlisten();
    EXPECT_FALSE(monitor->isListening());
    EXPECT_TRUE(monitor->getDelegate());
    // A monitor that listens from now on hears the changes after the earlier registration would have.
    auto other = std::make_shared<ClassicBluetoothMonitor>();
    std::vector<Event> heard;
    other->listen(recorder(heard));
    ASSERT_TRUE(toggleHeadset(heard));
    EXPECT_TRUE(events.empty());
    other->unlisten();
}

TEST_F(ClassicBluetoothMonitorTest, ASecondListenReplacesTheFirst) {
    std::vector<Event> first, second;
    monitor->listen(recorder(first));
    monitor->listen(recorder(second));
    ASSERT_TRUE(toggleHeadset(second));
    EXPECT_TRUE(first.empty());  // a registration still there would have heard the same signals first
    EXPECT_EQ(second.size(), 2u);  // once each: the first registration is gone
}

TEST_F(ClassicBluetoothMonitorTest, BtDisconnectOnlyClearsTheFlag) {
    std::vector<Event> events;
    monitor->listen(recorder(events));
    bluez.setConnected(headset, true);
    ASSERT_TRUE(nvtest::runUntil([&] { return events.size() == 1; }));
    EXPECT_TRUE(monitor->getIsConnect());
    monitor->btDisconnect();
    EXPECT_FALSE(monitor->getIsConnect());
    EXPECT_EQ(events.size(), 1u);
    bluez.setConnected(headset, false);
    EXPECT_TRUE(nvtest::runUntil([&] { return events.size() == 2; }));
}

TEST_F(ClassicBluetoothMonitorTest, SignalsFromAnotherPeerAreIgnored) {
    std::vector<Event> events;
    monitor->listen(recorder(events));
    // A peer that is not BlueZ sends the same signal, to everyone and straight to the monitor.
    GDBusConnection* spoofer = bus.connect();
    ASSERT_TRUE(spoofer);
    GVariant* names = g_dbus_connection_call_sync(spoofer, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_TRUE(names);
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    std::vector<std::string> targets = {""};
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] == ':' && g_strcmp0(name, g_dbus_connection_get_unique_name(spoofer)) != 0) targets.push_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    for (const auto& target : targets) {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "Connected", g_variant_new_boolean(TRUE));
        g_dbus_connection_emit_signal(spoofer, target.empty() ? nullptr : target.c_str(), headset.c_str(),
                                      "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", "org.bluez.Device1", &changed, nullptr), nullptr);
    }
    g_dbus_connection_flush_sync(spoofer, nullptr, nullptr);
    ASSERT_TRUE(toggleHeadset(events));  // the real ones arrive after the spoofed ones
    EXPECT_EQ(events.size(), 2u);
    g_dbus_connection_close_sync(spoofer, nullptr, nullptr);
    g_object_unref(spoofer);
}

TEST(ClassicBluetoothMonitorNoBus, ListensToNothingWithoutASystemBus) {
    nvtest::TempDir dir;
    nvtest::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/none");
    auto monitor = std::make_shared<ClassicBluetoothMonitor>();
    monitor->listen([](bool, const std::string&) {});
    EXPECT_FALSE(monitor->isListening());
    monitor->actionBluetoothConnection({std::nullopt, true});  // a device without a name: nothing
    EXPECT_EQ(monitor->getDeviceName(), "");
}

// A monitor that does not listen has nothing to end: it goes away on any thread without waiting for
// the main thread (which may itself be waiting for that thread).
TEST(ClassicBluetoothMonitorThreads, OneThatDoesNotListenGoesAwayWithoutTheMainThread) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread worker([&] {
        {
            auto monitor = std::make_shared<ClassicBluetoothMonitor>();
            monitor->unlisten();
        }
        std::lock_guard lk(m);
        done = true;
        cv.notify_all();
    });
    bool finished = false;
    {
        std::unique_lock lk(m);
        finished = cv.wait_for(lk, std::chrono::seconds(10), [&] { return done; });
    }
    // Should it wait for the main thread after all, let it end before failing.
    if (!finished) {
        nvtest::runUntil([&] {
            std::lock_guard lk(m);
            return done;
        });
    }
    worker.join();
    EXPECT_TRUE(finished);
}
