#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/MainWakeup.h"
#include "nvtest/NvTest.h"

// Work handed over from several threads under the caller's lock: every piece is taken on the main
// thread, signals before a call give one call, a signal while the handler runs gives another, and
// once the wake-up is gone no call comes.
TEST(MainWakeup, HandsOverWorkFromOtherThreadsToTheMainThread) {
    ASSERT_TRUE(MainQueue::isMainThread());
    std::mutex mutex;
    std::vector<int> handedOver;
    std::vector<int> taken;
    std::atomic<int> calls{0};
    std::atomic<int> offMain{0};
    auto wakeup = std::make_unique<MainWakeup>([&] {
        if (!MainQueue::isMainThread()) ++offMain;
        ++calls;
        std::lock_guard lk(mutex);
        taken.insert(taken.end(), handedOver.begin(), handedOver.end());
        handedOver.clear();
    });

    // Many signals before the main loop runs: one call takes all the work.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                {
                    std::lock_guard lk(mutex);
                    handedOver.push_back(t * 1000 + i);
                }
                wakeup->signal();
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard lk(mutex);
        return taken.size() == 1000;
    }));
    nvtest::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(offMain.load(), 0);

    // Signals while the main loop runs: work handed over meanwhile is never left behind.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lk(mutex);
                handedOver.push_back(i);
            }
            wakeup->signal();
            if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = true;
    });
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard lk(mutex);
        return stop && taken.size() == 3000;
    }));
    writer.join();

    // Gone: a signal before the loop ran brings no call.
    const int before = calls.load();
    wakeup->signal();
    wakeup.reset();
    nvtest::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), before);
}
