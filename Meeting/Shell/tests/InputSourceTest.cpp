// The microphone check against a private sound server: allowed when a capture source opens.
#include <gtest/gtest.h>

#include "NvCommonLib/MainQueue.h"
#include "Shell/InputSource.h"
#include "nvtest/NvTest.h"
#include "nvtest/PulseServer.h"

TEST(ShellInputSource, GrantedWhenTheServerHasAMicrophone) {
    nvtest::PulseServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    EXPECT_TRUE(InputSource::checkMicrophonePermission());
    std::optional<bool> granted;
    bool onMain = false;
    InputSource::requestMicrophonePermission([&](bool g) {
        onMain = MainQueue::isMainThread();
        granted = g;
    });
    ASSERT_TRUE(nvtest::runUntil([&] { return granted.has_value(); }));
    EXPECT_TRUE(*granted);
    EXPECT_TRUE(onMain);
}

TEST(ShellInputSource, RefusedWhenTheServerHasNoInput) {
    nvtest::PulseServer server(std::vector<std::string>{});
    ASSERT_TRUE(server.ok()) << server.log();
    EXPECT_FALSE(InputSource::checkMicrophonePermission());
    std::optional<bool> granted;
    InputSource::requestMicrophonePermission([&](bool g) { granted = g; });
    ASSERT_TRUE(nvtest::runUntil([&] { return granted.has_value(); }));
    EXPECT_FALSE(*granted);
}
