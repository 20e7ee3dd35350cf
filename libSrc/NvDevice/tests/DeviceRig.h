#pragma once
// A device manager of its own over simulated devices, with virtual time for the watchdog, and
// listeners that write down what they hear.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "NvCommonLib/LmTimerService.h"
#include "NvDevice/DeviceManager.h"
#include "NvSimHidDevice/SimHidTransport.h"
#include "nvtest/EventRecorder.h"
#include "nvtest/NvTest.h"

namespace devtest {

using namespace std::chrono_literals;

using Events = nvtest::EventRecorder;

struct ManagerListener : NvMeetingUsbHidDelegate {
    Events events;
    void onNvDeviceAttach() override { events.add("attach"); }
    void onNvDeviceDetach() override { events.add("detach"); }
    void onNvDeviceRespCMD(std::uint8_t type, const std::optional<Bytes>&) override {
        events.add("resp " + std::to_string(type));
    }
    void onNvDeviceCMDTimeout(std::uint8_t type) override { events.add("timeout " + std::to_string(type)); }
    void onNvDeviceDidSendData(std::int64_t, const std::string& description) override { events.add("sent " + description); }
    void onNvDeviceErrorInfo(const std::string& error) override { events.add("error " + error); }
    void onNvDeviceException(std::int32_t code) override { events.add("exception " + std::to_string(code)); }
};

struct UpgradeListener : HIDUpgradeProtocol {
    Events events;
    void onUpgradeStart() override { events.add("start"); }
    void onUpgradeProgress(std::int64_t current, std::int64_t total) override {
        events.add("progress " + std::to_string(current) + "/" + std::to_string(total));
    }
    void onUpgradeFailed() override { events.add("failed"); }
    void onUpgradeRebooting() override { events.add("rebooting"); }
};

class DeviceRig {
public:
    std::shared_ptr<LmVirtualTimerService> clock = std::make_shared<LmVirtualTimerService>();
    std::shared_ptr<nvsim::SimHidTransport> transport = std::make_shared<nvsim::SimHidTransport>();
    std::shared_ptr<NvHIDManager> hid = std::make_shared<NvHIDManager>();
    std::shared_ptr<DeviceManager> manager;
    std::shared_ptr<ManagerListener> listener = std::make_shared<ManagerListener>();
    std::vector<std::shared_ptr<nvsim::SimHidDevice>> plugged;

    DeviceRig() {
        LmTimerService::setShared(clock);
        hid->setTransportFactory([t = transport] { return t; });
        manager = DeviceManager::create(hid);
        manager->registerDelegateWith(listener);
        manager->registDevice();
    }
    ~DeviceRig() {
        // Devices still in (or gone by themselves): their model objects let every waiter go.
        for (auto& d : plugged) transport->unplug(d);
        nvtest::spinFor(5ms);
        hid->destory();
        LmTimerService::setShared(nullptr);
    }

    void plug(const std::shared_ptr<nvsim::SimHidDevice>& d) {
        const auto before = listener->events.count("attach");
        transport->plug(d);
        plugged.push_back(d);
        EXPECT_TRUE(listener->events.waitFor("attach", before + 1));
    }
    void unplug(const std::shared_ptr<nvsim::SimHidDevice>& d) {
        const auto before = listener->events.count("detach");
        transport->unplug(d);
        std::erase(plugged, d);
        EXPECT_TRUE(listener->events.waitFor("detach", before + 1));
    }
    // Moves virtual time in watchdog steps, letting replies arrive between the steps.
    void advance(std::int64_t ms) {
        for (std::int64_t done = 0; done < ms; done += 500) {
            clock->advance(std::min<std::int64_t>(500, ms - done));
            nvtest::spinFor(2ms);
        }
    }
    // Waits until the device has taken `n` commands of the type.
    static bool waitForCommands(const std::shared_ptr<nvsim::SimHidDevice>& d, std::uint8_t type, int n) {
        return nvtest::runUntil([&] { return d->commandCount(type) >= n; }, 10s);
    }
    // Waits until the model's command of the type has gone out and is pending.
    static bool waitUntilOut(const std::shared_ptr<NvBaseDevice>& model, std::uint8_t type) {
        return nvtest::runUntil(
            [&] {
                for (const auto& c : model->cacheQueue()) {
                    if (c.type == type && c.sent) return true;
                }
                return false;
            },
            10s);
    }
};

// A version record of a simulated device.
inline nvsim::SimVersionRecord unit(const std::string& sn, const std::string& version, bool major,
                                    const std::string& name) {
    return {sn, version, static_cast<std::uint8_t>(major ? 1 : 0), name};
}

// Collects the answer of a version query.
struct VersionAnswer {
    std::atomic<int> calls{0};
    std::mutex m;
    bool ok = false;
    DeviceInfoList list;
    NvBaseDevice::VersionBlock block() {
        return [this](bool success, DeviceInfoList l) {
            std::lock_guard lk(m);
            ok = success;
            list = std::move(l);
            ++calls;
        };
    }
    bool wait(int n = 1) { return nvtest::runUntil([&] { return calls >= n; }, 10s); }
};

}  // namespace devtest
