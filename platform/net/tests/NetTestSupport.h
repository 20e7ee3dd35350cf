#pragma once
// A stand-in server trusted through the extra CA setting, for the network tests.
#include <gtest/gtest.h>

#include "NvCloudStandIn/CloudServer.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "nvtest/NvTest.h"

class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start({}, &error)) << error;
        trust = std::make_unique<nvtest::ScopedEnv>(NvNetConfig::CA_FILE_ENV, server.caFile());
    }

    nvtest::ScopedUserDirs dirs;
    CloudServer server;
    std::unique_ptr<nvtest::ScopedEnv> trust;
};
