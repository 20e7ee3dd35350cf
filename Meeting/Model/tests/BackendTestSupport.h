/*
 * Gives each test its own running server and points the code under test at it through environment
 * variables and the shared HttpRequest. SetUp starts the server before the rest, because its
 * certificate file and port are needed for the two variables. TearDown takes the monitor out of
 * the shared object, which outlives the test.
 */
#pragma once
// The cloud stand-in on loopback as the back end of the current environment, trusted through its CA,
// with private user folders and a network monitor the test controls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Model/cloud/HttpRequest.h"
#include "Model/store/TovUserInfoManager.h"
#include "ModelTestSupport.h"
#include "NvCloudStandIn/BackendService.h"
#include "NvCloudStandIn/CloudServer.h"
#include "NvPlatformNet/NvNetConfig.h"

namespace modeltest {

class FakeNetworkMonitor : public TovNetworkMonitor {
public:
    TovNetworkStatus current = TovNetworkStatus::ViaWiFi;
    TovNetworkStatus status() override { return current; }
    // Answers before returning, on the caller's thread.
    void canReach(const std::string&, std::function<void(bool)> answer) override {
        answer(current != TovNetworkStatus::NotReachable);
    }
    void watch(std::function<void(TovNetworkStatus)> onChange) override { watchers.push_back(std::move(onChange)); }
    // The status is stored first, so a watcher that asks for status() sees the value it was just
    // told.
    void report(TovNetworkStatus s) {
        current = s;
        for (const auto& w : watchers) w(s);
    }
    std::vector<std::function<void(TovNetworkStatus)>> watchers;
};

class BackendFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start({}, &error)) << error;
        trust = std::make_unique<nvtest::ScopedEnv>(NvNetConfig::CA_FILE_ENV, server.caFile());
        host = std::make_unique<nvtest::ScopedEnv>("CANTORADESK_HOST_PRORELEASE", "127.0.0.1:" + std::to_string(server.httpsPort()));
        monitor = std::make_shared<FakeNetworkMonitor>();
        HttpRequest::shared().setNetworkMonitor(monitor);
    }
    void TearDown() override { HttpRequest::shared().setNetworkMonitor(nullptr); }

    // A failed assertion here ends logIn only; the calling test goes on.
    static void logIn(const std::string& json) { ASSERT_TRUE(TovUserInfoManager::saveUserInfo(nlohmann::json::parse(json))); }

    // Members are destroyed in reverse order, so both environment overrides go before the server
    // and the store.
    StoreFixture store;
    CloudServer server;
    std::unique_ptr<nvtest::ScopedEnv> trust;
    std::unique_ptr<nvtest::ScopedEnv> host;
    std::shared_ptr<FakeNetworkMonitor> monitor;
};

}  // namespace modeltest
