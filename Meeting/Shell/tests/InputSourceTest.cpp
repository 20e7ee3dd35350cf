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

// No input, or only what an output plays (its monitor, which the server then offers as its default
// source): nothing records the user.
TEST(ShellInputSource, RefusedWhenTheServerHasNoInput) {
    const std::vector<std::vector<std::string>> setups = {
        {},
        {"module-null-sink sink_name=speaker"},
    };
    for (const auto& modules : setups) {
        SCOPED_TRACE(modules.empty() ? std::string("no device") : modules.front());
        nvtest::PulseServer server(modules);
        ASSERT_TRUE(server.ok()) << server.log();
        EXPECT_FALSE(InputSource::checkMicrophonePermission());
        std::optional<bool> granted;
        InputSource::requestMicrophonePermission([&](bool g) { granted = g; });
        ASSERT_TRUE(nvtest::runUntil([&] { return granted.has_value(); }));
        EXPECT_FALSE(*granted);
    }
}

// A microphone that is not the default input still counts.
TEST(ShellInputSource, GrantedWhenAnInputIsNotTheDefault) {
    nvtest::PulseServer server({"module-null-sink sink_name=speaker",
                                "module-sine-source source_name=microphone frequency=440 rate=48000"});
    ASSERT_TRUE(server.ok()) << server.log();
    ASSERT_TRUE(server.pactl({"set-default-source", "speaker.monitor"})) << server.log();
    EXPECT_TRUE(InputSource::checkMicrophonePermission());
}
