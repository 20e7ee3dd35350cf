#pragma once
// A facade over a simulated transport, and a listener that writes down what it hears.
#include <string>
#include <vector>

#include "NvCommonLib/Locked.h"
#include "NvHID/NvHIDManager.h"
#include "NvSimHidDevice/SimHidTransport.h"
#include "nvtest/EventRecorder.h"
#include "nvtest/NvTest.h"

namespace hidtest {

inline nlohmann::json identity(std::int64_t pid, std::int64_t vid) {
    return nlohmann::json{{"productID", pid}, {"vendorID", vid}};
}

// The five identities of the maker's models, in the device layer's order.
inline nlohmann::json allIdentities() {
    return nlohmann::json::array({identity(primaryProductID, primaryVendorID), identity(secondProductID, secondVendorID),
                                  identity(WrenProductID, WrenVendorID), identity(WrenProProductID, WrenProVendorID),
                                  identity(DongleProductID, DongleVendorID)});
}

struct Recorder : UsbHidDelegate, nvtest::EventRecorder {
    Locked<std::vector<Bytes>> received;  // the input reports, in arrival order

    void onUsbHidAttachWith(std::int32_t pid, std::int32_t vid) override {
        add("attach " + std::to_string(pid) + "/" + std::to_string(vid));
    }
    void onUsbHidDetachWith(std::int32_t pid, std::int32_t vid) override {
        add("detach " + std::to_string(pid) + "/" + std::to_string(vid));
    }
    void onUsbHidDidRecvData(const std::uint8_t* data, std::int64_t length, std::uint32_t reportID) override {
        received.with([&](auto& all) { all.emplace_back(data, data + length); });
        add("recv " + std::to_string(reportID));
    }
    void onUsbHidDidSendData(std::int64_t length, const std::string& description) override {
        add("sent " + std::to_string(length) + " " + description);
    }
    void onUsbHidErrorInfo(const std::string& error) override { add("error " + error); }
    void onUsbHidException(std::int32_t code) override { add("exception " + std::to_string(code)); }
};

// A facade of its own over a simulated transport.
struct SimHid {
    std::shared_ptr<nvsim::SimHidTransport> transport = std::make_shared<nvsim::SimHidTransport>();
    std::shared_ptr<NvHIDManager> manager = std::make_shared<NvHIDManager>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    explicit SimHid(const nlohmann::json& ids = allIdentities()) {
        manager->setTransportFactory([t = transport] { return t; });
        manager->registerDelegate(recorder);
        manager->createWithDeviceWith(ids, 0);
    }
    ~SimHid() { manager->destory(); }

    // Plugs the device in and waits until the listeners heard of it.
    void plug(const std::shared_ptr<nvsim::SimHidDevice>& d) {
        const auto before = recorder->count("attach");
        transport->plug(d);
        nvtest::runUntil([&] { return recorder->count("attach") > before; });
    }
    void unplug(const std::shared_ptr<nvsim::SimHidDevice>& d) {
        const auto before = recorder->count("detach");
        transport->unplug(d);
        nvtest::runUntil([&] { return recorder->count("detach") > before; });
    }
};

}  // namespace hidtest
