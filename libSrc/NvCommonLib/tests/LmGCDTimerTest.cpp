/*
 * Checks the countdown timer's tick and finish times, its restart and stop, its threading and its
 * logging. Most tests replace the shared timer service with a virtual clock, start a timer,
 * advance the clock by hand and compare the recorded events with exact times. One test uses real
 * time instead, to see which thread the callbacks run on. The clock has to be in place before a
 * timer starts, and it is taken out again after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NvCommonLib/LmGCDTimer.h"
#include "NvCommonLib/LmTimerService.h"
#include "NvCommonLib/MainQueue.h"
#include "nvtest/LogCapture.h"
#include "nvtest/NvTest.h"

namespace {
// Records "t<remaining>@ms" and "finish@ms" against virtual time.
class VirtualTimer : public ::testing::Test {
protected:
    void SetUp() override { LmTimerService::setShared(clock); }
    // Without this the real-time test would wait on a clock that nobody advances.
    void TearDown() override { LmTimerService::setShared(nullptr); }

    // The callbacks capture the fixture and append to events without a lock; the tests read events
    // once advance has returned.
    void start(LmGCDTimer& timer, std::int64_t duration, std::int64_t period) {
        timer.startGCDTimer(
            duration, period, [this] { events.push_back(nvtest::joined("finish@", clock->nowMs())); },
            [this](std::int64_t n) { events.push_back(nvtest::joined("t", n, "@", clock->nowMs())); });
    }

    std::shared_ptr<LmVirtualTimerService> clock = std::make_shared<LmVirtualTimerService>();
    std::vector<std::string> events;
};
}  // namespace

TEST_F(VirtualTimer, Timelines) {
    struct Case {
        std::int64_t duration, period;
        std::vector<std::string> expected;
    };
    // The first tick comes one period after the start, and finish replaces the tick at which the
    // remaining time drops below zero. For 2500/1000, 1500 ms are left at 1000 (t1), 500 at 2000
    // (t0) and -500 at 3000, which is the finish. A duration of exactly 1000 still gets t0,
    // because zero is not below zero.
    const Case cases[] = {
        {5000, 1000, {"t4@1000", "t3@2000", "t2@3000", "t1@4000", "t0@5000", "finish@6000"}},
        {2500, 1000, {"t1@1000", "t0@2000", "finish@3000"}},
        {1000, 1000, {"t0@1000", "finish@2000"}},
        {500, 1000, {"finish@1000"}},
        {0, 2500, {"finish@2500"}},
        {-5, 1000, {"finish@1000"}},
    };
    for (const auto& c : cases) {
        events.clear();
        LmGCDTimer timer;
        // The cases share one clock that never goes back, so expected times are shifted by the
        // start time: in the second case t1@1000 becomes t1@21000.
        const std::int64_t base = clock->nowMs();
        start(timer, c.duration, c.period);
        clock->advance(20000);
        std::vector<std::string> shifted;
        for (auto& e : c.expected) {
            auto at = e.find('@');
            shifted.push_back(e.substr(0, at + 1) + std::to_string(base + std::stoll(e.substr(at + 1))));
        }
        EXPECT_EQ(events, shifted) << c.duration << "/" << c.period;
        EXPECT_FALSE(timer.isRunning());
    }
}

TEST_F(VirtualTimer, RestartReplacesTheScheduleAndStopSilencesIt) {
    LmGCDTimer timer;
    start(timer, 3000, 1000);
    clock->advance(1500);
    start(timer, 2000, 1000);  // restarted at 1500
    clock->advance(10000);
    // The old schedule's next tick, due at 2000, is absent; the new one counts from 1500, not from
    // the old tick grid.
    EXPECT_EQ(events, (std::vector<std::string>{"t2@1000", "t1@2500", "t0@3500", "finish@4500"}));

    events.clear();
    start(timer, 5000, 1000);
    clock->advance(1000);
    timer.stopGCDTimer();
    timer.stopGCDTimer();  // idle: harmless
    clock->advance(10000);
    // The clock stood at 11500 at this start, so the single tick before the stop falls at 12500.
    EXPECT_EQ(events, (std::vector<std::string>{"t4@12500"}));
    EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(VirtualTimer, RestartFromTheFinishOfTheOldScheduleKeepsTheNewOne) {
    // A restart made while the old schedule delivers its last tick must survive that schedule's end.
    LmGCDTimer timer;
    bool restarted = false;
    timer.startGCDTimer(
        1000, 1000, [&] { events.push_back("old-finish"); },
        [&](std::int64_t) {
            // Limits the test to one restart, even if the old schedule were to tick again.
            if (restarted) return;
            restarted = true;
            start(timer, 2000, 1000);
        });
    clock->advance(10000);
    // The restart happens at 1000, inside the t0 tick. The new schedule then runs to 4000, and
    // old-finish, which was due at 2000, does not appear.
    EXPECT_EQ(events, (std::vector<std::string>{"t1@2000", "t0@3000", "finish@4000"}));
}

TEST(LmGCDTimer, RealTicksRunOnAPoolThread) {
    LmGCDTimer timer;
    std::atomic<int> ticks{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    timer.startGCDTimer(
        60, 20, [&] { finished = true; },
        [&](std::int64_t) {
            if (std::this_thread::get_id() == caller || MainQueue::isMainThread()) onCaller = true;
            ++ticks;
        });
    ASSERT_TRUE(nvtest::runUntil([&] { return finished.load(); }, std::chrono::seconds(10)));
    // Ticks fall at 20, 40 and 60 ms with 40, 20 and 0 ms left; the finish follows at 80.
    EXPECT_EQ(ticks.load(), 3);
    EXPECT_FALSE(onCaller.load());
}

// Starts of one timer from two threads at once: whichever wins, one schedule runs, and a stop ends
// it. A schedule that neither start replaced would tick on for ever, out of reach of stop.
TEST_F(VirtualTimer, ConcurrentStartsLeaveOneSchedule) {
    LmGCDTimer timer;
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> ready{0};
        // Each thread spins until both have arrived, so that the two starts overlap as closely as
        // possible; the many rounds vary the interleaving.
        auto starter = [&] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            timer.startGCDTimer(LmGCDTimer::FOREVER, 1000, nullptr, nullptr);
        };
        std::thread a(starter), b(starter);
        a.join();
        b.join();
        timer.stopGCDTimer();
        ASSERT_EQ(clock->pending(), 0u) << "round " << round;
    }
}

// Starting and stopping a timer is said in the log at debug level, never on the terminal.
TEST_F(VirtualTimer, StartAndStopGoToTheLogNotTheTerminal) {
    nvtest::LogCapture capture;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    LmGCDTimer timer;
    start(timer, 5000, 1000);
    timer.stopGCDTimer();
    // Both captures end before the first expectation, so that failure messages reach the terminal.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string log = capture.text();
    EXPECT_EQ(err.find("GCD Timer"), std::string::npos) << err;
    EXPECT_EQ(out.find("GCD Timer"), std::string::npos) << out;
    EXPECT_NE(log.find("[D]===\xEF\xBC\x9A" "start GCD Timer, duration:5000, period:1000"), std::string::npos) << log;
    EXPECT_NE(log.find("[D]===\xEF\xBC\x9A" "stop GCD Timer"), std::string::npos) << log;
}
