/*
 * Checks the countdown of the TimeTick singleton through a listener that records each tick.
 * Fixture tests install a virtual clock, so a tick arrives only when the test advances time, and
 * exact lists can be compared. The last test uses real time instead and waits for a tick from
 * another thread. Since the singleton outlives each test, a series has to be stopped before the
 * next test relies on a fresh start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "NvCommonLib/LmTimerService.h"
#include "NvMeetingKit/TimeTick.h"
#include "nvtest/NvTest.h"

namespace {

class Recorder : public TimeTickDelegate {
public:
    void onTimeTick(std::int64_t tick) override {
        std::lock_guard lk(mutex);
        ticks.push_back(tick);
        threads.push_back(std::this_thread::get_id());
    }
    // Hands over the ticks and leaves the list empty, so each check sees only what came since the
    // previous take. The thread ids stay, so after a take the two lists no longer match index by
    // index.
    std::vector<std::int64_t> take() {
        std::lock_guard lk(mutex);
        return std::exchange(ticks, {});
    }
    std::mutex mutex;
    std::vector<std::int64_t> ticks;
    std::vector<std::thread::id> threads;
};

class VirtualTick : public ::testing::Test {
protected:
    void SetUp() override { LmTimerService::setShared(clock); }
    void TearDown() override {
        // The stop comes while the virtual clock is still the shared one, so the series ends on
        // the service it was started on.
        TimeTick::getInstance().stopTimeTick();
        LmTimerService::setShared(nullptr);
    }
    std::shared_ptr<LmVirtualTimerService> clock = std::make_shared<LmVirtualTimerService>();
    TimeTick& tick = TimeTick::getInstance();
};

}  // namespace

TEST_F(VirtualTick, CountsDownOncePerSecondAndRestartsAt86399) {
    auto listener = std::make_shared<Recorder>();
    tick.registerDelegate(listener);
    tick.registerDelegate(listener);  // once only
    tick.registerDelegate(nullptr);
    tick.startTimeTick();
    clock->advance(999);
    EXPECT_TRUE(listener->take().empty());
    clock->advance(1);
    // A second registration that counted would give 86399 twice here.
    EXPECT_EQ(listener->take(), (std::vector<std::int64_t>{86399}));
    clock->advance(2000);
    EXPECT_EQ(listener->take(), (std::vector<std::int64_t>{86398, 86397}));

    // The restart falls at 3000 ms of virtual time. Had the first series survived, its 86396 would
    // turn up at 4000 ms beside the new 86399.
    tick.startTimeTick();  // ends the first series
    clock->advance(500);
    EXPECT_TRUE(listener->take().empty());
    clock->advance(500);
    EXPECT_EQ(listener->take(), (std::vector<std::int64_t>{86399}));

    tick.stopTimeTick();
    clock->advance(5000);
    EXPECT_TRUE(listener->take().empty());

    // Registration outlives stop and start; unregistering ends delivery.
    tick.startTimeTick();
    clock->advance(1000);
    EXPECT_EQ(listener->take(), (std::vector<std::int64_t>{86399}));
    tick.unregisterDelegate(listener);
    clock->advance(1000);
    EXPECT_TRUE(listener->take().empty());
}

TEST_F(VirtualTick, ASeriesLasts24HoursAndEndsWithZero) {
    auto listener = std::make_shared<Recorder>();
    tick.registerDelegate(listener);
    tick.startTimeTick();
    // The 5 extra seconds would expose a series that runs past zero or starts over: the values
    // 86399 down to 0 make exactly 86400 ticks.
    clock->advance(TimeTick::TICK_DURATION_MS + 5000);
    const auto ticks = listener->take();
    ASSERT_EQ(ticks.size(), 86400u);
    EXPECT_EQ(ticks.front(), 86399);
    EXPECT_EQ(ticks.back(), 0);
    EXPECT_EQ(clock->pending(), 0u) << "the series has ended by itself";
    tick.unregisterDelegate(listener);
}

TEST_F(VirtualTick, DestroyedListenersAndAnEmptySetAreFine) {
    tick.stopTimeTick();  // before any start: only logs
    EXPECT_EQ(clock->pending(), 0u) << "a stop before any start starts nothing";
    auto left = std::make_shared<Recorder>();
    tick.registerDelegate(left);
    tick.unregisterDelegate(left);
    tick.startTimeTick();
    // Nobody listens: the ticks still run, one a second, and reach nobody.
    for (int second = 1; second <= 3; ++second) {
        // Checked before each advance, so it covers the start as well as the rescheduling after a
        // tick, and shows that one timer is pending, not several.
        EXPECT_EQ(clock->pending(), 1u) << "the series runs with nobody listening";
        clock->advance(1000);
    }
    EXPECT_TRUE(left->take().empty()) << "an unregistered listener hears nothing";
    auto kept = std::make_shared<Recorder>();
    auto gone = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> goneRef = gone;
    tick.registerDelegate(kept);
    tick.registerDelegate(gone);
    // This drops the last strong reference without unregistering, so the next tick meets a
    // registered listener that no longer exists and must still reach the other one.
    gone.reset();
    EXPECT_TRUE(goneRef.expired()) << "the tick does not keep its listeners alive";
    clock->advance(1000);
    // Three ticks went by unheard: the fourth of the series is the first a listener gets.
    EXPECT_EQ(kept->take(), (std::vector<std::int64_t>{86396}));
    tick.unregisterDelegate(kept);
}

TEST(TimeTick, RealTicksArriveOnABackgroundThread) {
    auto listener = std::make_shared<Recorder>();
    auto& tick = TimeTick::getInstance();
    tick.registerDelegate(listener);
    const auto started = std::chrono::steady_clock::now();
    tick.startTimeTick();
    // The predicate takes the listener's mutex because the tick is recorded on another thread
    // while this one polls.
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard lk(listener->mutex);
        return !listener->ticks.empty();
    }, std::chrono::seconds(10)));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    tick.stopTimeTick();
    std::lock_guard lk(listener->mutex);
    EXPECT_EQ(listener->ticks.front(), 86399);
    // The first tick is due after one second; the bound of 900 ms leaves room for timer inaccuracy
    // yet still catches a tick sent at the start.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_NE(listener->threads.front(), std::this_thread::get_id());
}
