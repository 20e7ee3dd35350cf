#pragma once
// What a test's listener heard, as lines of text ("attach", "recv 3", ...): written by the listener
// on any thread, read and waited for by the test on the main thread (which runs the main loop while
// it waits).
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "nvtest/NvTest.h"

namespace nvtest {

class EventRecorder {
public:
    void add(std::string event) {
        std::lock_guard lock(mLock);
        mEvents.push_back(std::move(event));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mLock);
        return mEvents;
    }
    // How many events begin with the prefix.
    std::size_t count(const std::string& prefix) const {
        std::lock_guard lock(mLock);
        std::size_t n = 0;
        for (const auto& e : mEvents) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    // Waits until at least n events begin with the prefix; false when the time ran out.
    bool waitFor(const std::string& prefix, std::size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return runUntil([&] { return count(prefix) >= n; }, timeout);
    }

private:
    mutable std::mutex mLock;
    std::vector<std::string> mEvents;
};

}  // namespace nvtest
