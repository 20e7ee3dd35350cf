#pragma once
// A barrier on the main queue, for tests that check that something did not happen.
#include <chrono>
#include <memory>

#include "NvCommonLib/MainQueue.h"
#include "nvtest/NvTest.h"

namespace nvtest {

// Runs the default main context until a task posted to the main queue now has run, and with it
// everything posted there before. False when it did not run within the time-out.
inline bool drainMainQueue(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto reached = std::make_shared<bool>(false);
    MainQueue::post([reached] { *reached = true; });
    return runUntil([&] { return *reached; }, timeout);
}

}  // namespace nvtest
