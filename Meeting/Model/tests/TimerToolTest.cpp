#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "Model/util/TovGCDTimerTool.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmTimerService.h"

namespace {

// Virtual time: nothing fires until the test moves the clock; fired actions run on the test's queue,
// and flush() waits until that queue has run them.
class TimerTool : public ::testing::Test {
protected:
    TimerTool() { LmTimerService::setShared(mClock); }
    ~TimerTool() override {
        for (const char* n : {"a", "b", "c"}) tool().cancelTimer(std::string(n));
        flush();
        LmTimerService::setShared(nullptr);
    }
    static TovGCDTimerTool& tool() { return TovGCDTimerTool::shared(); }
    void advance(std::int64_t ms) {
        mClock->advance(ms);
        flush();
    }
    void flush() { mQueue->dispatch_sync([] {}); }

    std::shared_ptr<LmVirtualTimerService> mClock = std::make_shared<LmVirtualTimerService>();
    std::shared_ptr<LmGCDQueue> mQueue = std::make_shared<LmGCDQueue>("TimerToolTest");
};

TEST_F(TimerTool, RepeatingFiresAtOnceThenEveryInterval) {
    std::atomic<int> runs{0};
    tool().scheduleTimer(std::string("a"), mQueue, true, [&] { ++runs; }, 300.0);
    EXPECT_TRUE(tool().timerExists(std::string("a")));
    advance(0);
    EXPECT_EQ(runs, 1);
    advance(299999);
    EXPECT_EQ(runs, 1);
    advance(1);
    EXPECT_EQ(runs, 2);
    advance(300000);
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(tool().timerExists(std::string("a")));
}

TEST_F(TimerTool, OneShotFiresOnceAndRemovesItself) {
    std::atomic<int> runs{0};
    tool().scheduleTimer(std::string("a"), mQueue, false, [&] { ++runs; }, 1.0);
    advance(0);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(tool().timerExists(std::string("a")));
    advance(10000);
    EXPECT_EQ(runs, 1);
}

TEST_F(TimerTool, RescheduleReplacesActionAndInterval) {
    std::atomic<int> oldRuns{0};
    std::atomic<int> newRuns{0};
    tool().scheduleTimer(std::string("a"), mQueue, true, [&] { ++oldRuns; }, 10.0);
    advance(0);
    advance(5000);
    tool().scheduleTimer(std::string("a"), mQueue, true, [&] { ++newRuns; }, 2.0);
    advance(0);
    EXPECT_EQ(newRuns, 1);
    advance(6000);
    EXPECT_EQ(oldRuns, 1);
    EXPECT_EQ(newRuns, 4);
}

// A one-shot action that schedules its own name again: the self-removal after the action must remove
// only the one-shot, not the new schedule.
TEST_F(TimerTool, RescheduleFromInsideAOneShotSurvivesItsSelfRemoval) {
    std::atomic<int> repeats{0};
    tool().scheduleTimer(std::string("a"), mQueue, false,
                         [&] { tool().scheduleTimer(std::string("a"), mQueue, true, [&] { ++repeats; }, 1.0); }, 1.0);
    advance(0);
    EXPECT_TRUE(tool().timerExists(std::string("a")));
    advance(0);
    EXPECT_EQ(repeats, 1);
    advance(2000);
    EXPECT_EQ(repeats, 3);
}

TEST_F(TimerTool, CancelStopsFiringsEvenOnesAlreadyQueued) {
    std::atomic<int> runs{0};
    tool().scheduleTimer(std::string("a"), mQueue, true, [&] { ++runs; }, 1.0);
    tool().cancelTimer(std::string("a"));
    advance(5000);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(tool().timerExists(std::string("a")));

    // A firing already handed to the queue but not run yet.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    mQueue->dispatch_async([&] {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return release; });
    });
    tool().scheduleTimer(std::string("b"), mQueue, true, [&] { ++runs; }, 1.0);
    mClock->advance(0);
    tool().cancelTimer(std::string("b"));
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    flush();
    EXPECT_EQ(runs, 0);
}

TEST_F(TimerTool, NamesAbsentOrUnknown) {
    std::atomic<int> runs{0};
    tool().scheduleTimer(std::nullopt, mQueue, true, [&] { ++runs; }, 1.0);
    advance(1000);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(tool().timerExists(std::nullopt));
    EXPECT_FALSE(tool().timerExists(std::string("unknown")));
    tool().cancelTimer(std::string("unknown"));
    tool().cancelTimer(std::nullopt);
    // Intervals that cannot be scheduled register nothing.
    tool().scheduleTimer(std::string("a"), mQueue, true, [&] { ++runs; }, -1.0);
    tool().scheduleTimer(std::string("b"), mQueue, true, [&] { ++runs; }, std::nan(""));
    advance(1000);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(tool().timerExists(std::string("a")));
    EXPECT_FALSE(tool().timerExists(std::string("b")));
}

TEST_F(TimerTool, WithoutAQueueTheActionRunsOnTheRegistrysOwn) {
    std::atomic<int> runs{0};
    tool().scheduleTimer(std::string("c"), nullptr, false, [&] { ++runs; }, 1.0);
    mClock->advance(0);
    for (int i = 0; i < 1000 && tool().timerExists(std::string("c")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(runs, 1);
}

// The barrier runs on the timer's own queue after the firing already handed to it, even while that
// firing is still at work; a name without a timer takes no barrier.
TEST_F(TimerTool, AfterQueuedWorkRunsBehindTheFiringsSoFar) {
    std::mutex m;
    std::condition_variable cv;
    bool open = false, barrierRan = false;
    std::vector<std::string> order;
    tool().scheduleTimer(std::string("c"), nullptr, true, [&] {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return open; });
        order.push_back("fire");
    }, 60.0);
    mClock->advance(0);  // the firing is on the timer's queue, held there until opened
    EXPECT_TRUE(tool().afterQueuedWork(std::string("c"), [&] {
        std::lock_guard lk(m);
        order.push_back("barrier");
        barrierRan = true;
        cv.notify_all();
    }));
    {
        std::unique_lock lk(m);
        open = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return barrierRan; }));
        EXPECT_EQ(order, (std::vector<std::string>{"fire", "barrier"}));
    }
    bool ran = false;
    EXPECT_FALSE(tool().afterQueuedWork(std::string("nothing here"), [&] { ran = true; }));
    EXPECT_FALSE(tool().afterQueuedWork(std::nullopt, [&] { ran = true; }));
    tool().cancelTimer(std::string("c"));
    EXPECT_FALSE(ran);
}

// The registry is used from the main thread, bridge queues and its own timers at once.
// Each thread keeps names of its own beside the three that all of them fight over; when they are
// done, every own name is where its thread left it, and a scheduled one runs its newest action only.
TEST_F(TimerTool, ConcurrentCallsFromManyThreads) {
    constexpr int kThreads = 6;
    constexpr int kOwnNames = 4;
    std::mutex firedLock;
    std::map<std::string, std::set<int>> fired;  // name -> rounds whose action ran
    auto ownName = [](int t, int k) { return "own" + std::to_string(t) + "-" + std::to_string(k); };
    std::vector<std::map<std::string, std::optional<int>>> left(kThreads);  // round of the standing schedule
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string shared = std::string(1, static_cast<char>('a' + (i + t) % 3));
                tool().scheduleTimer(shared, mQueue, (i % 2) == 0, [] {}, 0.5);
                (void)tool().timerExists(shared);
                if (i % 3 == 0) tool().cancelTimer(shared);

                const std::string own = ownName(t, i % kOwnNames);
                tool().scheduleTimer(own, mQueue, true,
                                     [&, own, i] {
                                         std::lock_guard lk(firedLock);
                                         fired[own].insert(i);
                                     },
                                     0.5);
                EXPECT_TRUE(tool().timerExists(own));
                left[t][own] = i;
                if (i % 7 == 0) {
                    tool().cancelTimer(own);
                    EXPECT_FALSE(tool().timerExists(own));
                    left[t][own] = std::nullopt;
                }
                if (t == 0) mClock->advance(100);
            }
        });
    }
    for (auto& th : threads) th.join();
    flush();
    {
        std::lock_guard lk(firedLock);
        fired.clear();
    }
    advance(1000);
    std::lock_guard lk(firedLock);
    int standing = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kOwnNames; ++k) {
            const std::string own = ownName(t, k);
            const std::optional<int> round = left[t][own];
            EXPECT_EQ(tool().timerExists(own), round.has_value()) << own;
            if (round) {
                ++standing;
                EXPECT_EQ(fired[own], std::set<int>{*round}) << own;
            } else {
                EXPECT_TRUE(fired[own].empty()) << own;
            }
            tool().cancelTimer(own);
        }
    }
    EXPECT_GT(standing, 0);
}

}  // namespace
