#pragma once
// The stand-in page in the real main view with the meeting, statistics, monitoring and playback
// bridges set into the hub, a log file of its own, and helpers to read what the page received.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HostFixture.h"
#include "NvCommonLib/NvLog.h"
#include "WebBridge/DataStatisticsBridge.h"
#include "WebBridge/DetailBridge.h"
#include "WebBridge/MeetingBridge.h"
#include "WebBridge/MonitorBridge.h"

class PageBridgeFixture : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        LogWrapper::logInit(100000, 1, 1 << 24, logs.path(), 0x1F);
    }

    // Opens the page and sets the four bridges into the hub (they register at once).
    void openWithBridges() {
        open();
        // A loaded machine can take a while to bring the first page up.
        ASSERT_TRUE(webtest::waitForScript(view(), "return !!(window.standIn && standIn.ready);", "true", std::chrono::seconds(30)));
        meeting = std::make_shared<MeetingBridge>();
        monitor = std::make_shared<MonitorBridge>();
        statistics = std::make_shared<DataStatisticsBridge>();
        detail = std::make_shared<DetailBridge>();
        auto* hub = ctrl->bridgeManager();
        hub->setPageBridge(PageBridgeSlot::Meeting, meeting);
        hub->setPageBridge(PageBridgeSlot::DataStatistics, statistics);
        hub->setPageBridge(PageBridgeSlot::Monitor, monitor);
        hub->setPageBridge(PageBridgeSlot::Detail, detail);
    }

    // The events the page has received, parsed (a text that is no JSON stays a string).
    std::vector<nlohmann::json> events() {
        std::vector<nlohmann::json> out;
        for (const auto& p : pushes()) {
            if (!p.is_string()) {
                out.push_back(p);
                continue;
            }
            auto parsed = nlohmann::json::parse(p.get<std::string>(), nullptr, false);
            out.push_back(parsed.is_discarded() ? p : parsed);
        }
        return out;
    }
    std::vector<nlohmann::json> eventsNamed(const std::string& name) {
        std::vector<nlohmann::json> out;
        for (auto& e : events()) {
            if (e.is_object() && e.value("event", "") == name) out.push_back(e);
        }
        return out;
    }
    bool waitForEvents(std::size_t count) {
        return nvtest::runUntil([&] { return events().size() >= count; });
    }
    bool waitForEventsNamed(const std::string& name, std::size_t count) {
        return nvtest::runUntil([&] { return eventsNamed(name).size() >= count; });
    }

    // Starts a page call and returns its index; answerOf reads its answer later.
    int startCall(const std::string& name, const std::string& dataLiteral) {
        const auto index = webtest::runScript(view(), "return standIn.call(" + nlohmann::json(name).dump() + ", " + dataLiteral + ");");
        return index.json ? std::stoi(*index.json) : -1;
    }
    // {answered, data} once the page's callback ran, null before.
    nlohmann::json answerOf(int index) {
        const auto r = webtest::runScript(view(), "return standIn.answers[" + std::to_string(index) + "];");
        return r.json ? nlohmann::json::parse(*r.json, nullptr, false) : nlohmann::json();
    }

    std::string logText() {
        LogWrapper::flush();
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(logs.path())) all += nvtest::readFile(entry.path().string());
        return all;
    }

    nvtest::TempDir logs;
    std::shared_ptr<MeetingBridge> meeting;
    std::shared_ptr<MonitorBridge> monitor;
    std::shared_ptr<DataStatisticsBridge> statistics;
    std::shared_ptr<DetailBridge> detail;
};
