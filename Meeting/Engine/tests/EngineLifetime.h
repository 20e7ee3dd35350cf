#pragma once
// Engines made by a test, each gone before the next test starts. The engine's queue, its recorder
// and its listeners may hold it for a moment after the test dropped its last reference (a routing
// restore still talking to the sound server, say); were it still alive when the next test brings up
// its own server, that work would reconnect there and hide or reroute the next test's devices.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "Engine/NvMeetingManager.h"
#include "nvtest/NvTest.h"

namespace enginetest {

class EngineLifetime final : public ::testing::EmptyTestEventListener {
public:
    static std::shared_ptr<NvMeetingManager> make(NvMeetingManager::Collaborators c) {
        auto engine = NvMeetingManager::make(std::move(c));
        std::lock_guard lk(lock());
        made().push_back(engine);
        return engine;
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        const bool gone = nvtest::runUntil(
            [] {
                std::lock_guard lk(lock());
                std::erase_if(made(), [](const auto& weak) { return weak.expired(); });
                return made().empty();
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(gone) << "an engine the test made outlived it";
    }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::weak_ptr<NvMeetingManager>>& made() {
        static std::vector<std::weak_ptr<NvMeetingManager>> engines;
        return engines;
    }
};

// Installed once per test program, before main runs the tests.
inline const bool kEngineLifetimeInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EngineLifetime);
    return true;
}();

inline std::shared_ptr<NvMeetingManager> makeEngine(NvMeetingManager::Collaborators c) {
    return EngineLifetime::make(std::move(c));
}

}  // namespace enginetest
