/*
 * Lets a test play the page, the engine, the devices and the clock around one bridge. BridgeRig
 * wires them together; a test plugs a simulated device, calls a handler by name through
 * RecordingBridge and reads the reply from an Answer, while pushed events gather in PageDouble and
 * engine calls in EngineDouble. Replies and events may come from other threads, so each double
 * guards its data with its own mutex. The engine hooks and the timer service are process-wide, so
 * only one rig can be alive at a time, and timeouts pass only when the test moves the virtual
 * clock.
 */
#pragma once
// The device bridge over a device manager of its own with simulated HID devices and virtual time,
// a page double that records the answers and events the page would receive, and an engine double
// behind the bridge's engine hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DeviceBridge/DeviceBridge.h"
#include "Model/util/TovGCDTimerTool.h"
#include "NvCommonLib/MainQueue.h"
#include "NvMeetingKit/AudioEnv.h"
#include "NvCommonLib/LmTimerService.h"
#include "NvDevice/DeviceManager.h"
#include "NvSimHidDevice/SimHidTransport.h"
#include "nvtest/NvTest.h"

namespace devbridgetest {

using namespace std::chrono_literals;

// The page: what it was answered and what was pushed to it (any thread).
class PageDouble {
public:
    // The callback from respond holds a plain pointer to this object, so an Answer must live until
    // its reply has come.
    struct Answer {
        std::atomic<int> count{0};
        std::mutex m;
        std::vector<nlohmann::json> values;
        NvJSBridge::Respond respond() {
            return [this](const nlohmann::json& v) {
                {
                    std::lock_guard lk(m);
                    values.push_back(v);
                }
                // Counted after the value is stored, so whoever sees count reach n can also read n
                // values.
                ++count;
            };
        }
        // Waits up to ten seconds of real time and does not move the virtual clock; a reply that
        // depends on a timeout needs BridgeRig::advanceUntil.
        bool wait(int n = 1) { return nvtest::runUntil([&] { return count >= n; }, 10s); }
        nlohmann::json last() {
            std::lock_guard lk(m);
            return values.empty() ? nlohmann::json() : values.back();
        }
        // Handlers that answer with JSON text deliver a string, which is returned as it is; dump
        // would add quotes and escapes around it. Other values are dumped, and with no reply yet
        // the result is "null".
        std::string text() {
            const auto v = last();
            return v.is_string() ? v.get<std::string>() : v.dump();
        }
    };

    void push(const std::string& envelope) {
        std::lock_guard lk(mMutex);
        mEvents.push_back(envelope);
    }
    std::vector<std::string> events() const {
        std::lock_guard lk(mMutex);
        return mEvents;
    }
    std::size_t eventCount() const {
        std::lock_guard lk(mMutex);
        return mEvents.size();
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEvents;
};

class RecordingBridge : public DeviceBridge {
public:
    RecordingBridge(std::shared_ptr<DeviceManager> manager, PageDouble& page) : DeviceBridge(std::move(manager)), mPage(page) {}

    // Calls a page handler by name as the page would.
    void call(const std::string& name, const nlohmann::json& data, PageDouble::Answer& answer) {
        for (auto& [action, handler] : handlerTable()) {
            if (name == deviceActionRawValue(action)) return handler(data, answer.respond());
        }
        // An unknown name fails the test but leaves the Answer without a reply, so a later wait on
        // it runs into its time limit.
        ADD_FAILURE() << "no handler " << name;
    }

protected:
    void deliverEvent(const std::string& envelope) override {
        mPage.push(envelope);
        DeviceBridge::deliverEvent(envelope);  // to a real page, when there is one
    }

private:
    PageDouble& mPage;
};

// What the engine tells the bridge, set by the test.
struct EngineDouble {
    std::mutex m;
    std::optional<SupDeviceModel> current;
    bool bluetooth = false;
    std::vector<std::string> calls;

    // The hooks capture this object and are stored process-wide, so they must be cleared before it
    // goes away, as the rig's destructor does.
    void install() {
        DeviceEngineHooks hooks;
        hooks.isDeviceConnect = [this] {
            std::lock_guard lk(m);
            return current.has_value();
        };
        hooks.getCurrentSupportDevice = [this] {
            std::lock_guard lk(m);
            return current;
        };
        hooks.isBluetoothConnected = [this] {
            std::lock_guard lk(m);
            return bluetooth;
        };
        hooks.isSupportDevice = [](const std::string& name) { return name == "Headphones"; };
        hooks.setSoftInMute = [this](bool on) { record(std::string("inMute ") + (on ? "1" : "0")); };
        hooks.setSoftOutMute = [this](bool on) { record(std::string("outMute ") + (on ? "1" : "0")); };
        hooks.switchAggregateOutputDevice = [this](const std::string& tag) { record("switch " + tag); };
        hooks.setDeviceDelegateAndCreate = [this](const std::shared_ptr<DeviceBridge>&) { record("delegate"); };
        DeviceBridge::setEngineHooks(hooks);
    }
    void record(const std::string& c) {
        std::lock_guard lk(m);
        calls.push_back(c);
    }
    // Empties the list while returning it, so each check sees only the calls since the previous
    // one.
    std::vector<std::string> takeCalls() {
        std::lock_guard lk(m);
        return std::exchange(calls, {});
    }
    void setCurrent(std::optional<SupDeviceModel> model, bool bt = false) {
        std::lock_guard lk(m);
        current = std::move(model);
        bluetooth = bt;
    }
};

class BridgeRig {
public:
    nvtest::ScopedUserDirs dirs;
    std::shared_ptr<LmVirtualTimerService> clock = std::make_shared<LmVirtualTimerService>();
    std::shared_ptr<nvsim::SimHidTransport> transport = std::make_shared<nvsim::SimHidTransport>();
    std::shared_ptr<NvHIDManager> hid = std::make_shared<NvHIDManager>();
    std::shared_ptr<DeviceManager> manager;
    PageDouble page;
    EngineDouble engine;
    std::shared_ptr<RecordingBridge> bridge;
    std::vector<std::shared_ptr<nvsim::SimHidDevice>> plugged;

    // The virtual clock and the engine hooks are set before the manager and the bridge exist, so
    // that timers and engine calls made during registration already reach the doubles.
    explicit BridgeRig(const std::shared_ptr<NvJSBridge>& js = nullptr) {
        LmTimerService::setShared(clock);
        engine.install();
        hid->setTransportFactory([t = transport] { return t; });
        manager = DeviceManager::create(hid);
        bridge = std::make_shared<RecordingBridge>(manager, page);
        bridge->registerBridge(js);
    }
    // The battery timer is stopped and the devices are unplugged first, with a short pause for
    // work that this sets off. The shared hooks and clock are reset last, before the members they
    // point to are destroyed.
    ~BridgeRig() {
        TovGCDTimerTool::shared().cancelTimer(std::string(DeviceBridge::WREN_BATTERY_NAME));
        for (auto& d : plugged) transport->unplug(d);
        nvtest::spinFor(5ms);
        hid->destory();
        DeviceBridge::setEngineHooks({});
        LmTimerService::setShared(nullptr);
    }

    // Returns once the manager reports the expected type, so a test can send requests at once. The
    // device is remembered for unplugging at the end.
    void plug(const std::shared_ptr<nvsim::SimHidDevice>& d, std::uint64_t type) {
        transport->plug(d);
        plugged.push_back(d);
        EXPECT_TRUE(nvtest::runUntil([&] { return manager->connectDeviceType() == type; }, 10s));
    }
    // Waits until the battery timer's queue has run every firing handed to it so far (each firing
    // pushes, if at all, before it returns): the barrier for checks that a firing pushed nothing.
    bool batteryFiringsDone() {
        // Shared ownership, because the queued callback may still run after a wait that timed out
        // has returned.
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (!TovGCDTimerTool::shared().afterQueuedWork(std::string(DeviceBridge::WREN_BATTERY_NAME),
                                                       [done] { *done = true; })) {
            return false;
        }
        return nvtest::runUntil([&] { return done->load(); }, 10s);
    }
    // Moves virtual time in steps, letting replies arrive between them, until the answer came.
    bool advanceUntil(PageDouble::Answer& answer, int n = 1, std::int64_t maxMs = 120000) {
        // Moves 500 ms at a time, at most 240 steps with the default limit, and stops as soon as
        // the reply is there, so the clock does not run further than needed.
        for (std::int64_t done = 0; done < maxMs && answer.count < n; done += 500) {
            clock->advance(500);
            nvtest::spinFor(2ms);
        }
        return answer.count >= n;
    }
};

inline nvsim::SimVersionRecord unit(const std::string& sn, const std::string& version, bool major,
                                    const std::string& name) {
    return {sn, version, static_cast<std::uint8_t>(major ? 1 : 0), name};
}

inline SupDeviceModel record(const std::string& model, const std::string& displayName) {
    SupDeviceModel m;
    m.deviceModel = model;
    m.displayName = displayName;
    m.usbName = displayName;
    return m;
}

// Records the restarts of the sound server and where they ran; a restart can be held open.
class RecordingRunner : public AudioEnvRunner {
public:
    bool runAsAdministrator(const std::string&, const std::string&, std::string&) override {
        std::unique_lock lk(m);
        ++adminRuns;
        ++running;
        cv.wait(lk, [&] { return !hold; });
        --running;
        return adminResult;
    }
    // Waiting on the condition releases the mutex, so a test can read the counters while the
    // restart is held. Two overlapping calls would raise maxRunning to 2.
    bool runAsUser(const std::string& commandLine, std::string&) override {
        std::unique_lock lk(m);
        lines.push_back(commandLine);
        onMain.push_back(MainQueue::isMainThread());
        ++running;
        maxRunning = std::max(maxRunning, running);
        cv.wait(lk, [&] { return !hold; });
        --running;
        return true;
    }
    void release() {
        std::lock_guard lk(m);
        hold = false;
        cv.notify_all();
    }
    // Guards every field below, and in the AudioRepair fixture the question list as well.
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    bool adminResult = true;
    int adminRuns = 0;
    int running = 0;
    int maxRunning = 0;
    std::vector<std::string> lines;
    std::vector<bool> onMain;
};

}  // namespace devbridgetest
