/*
 * Runs one shared timer and passes its ticks to the registered delegates. Starting and stopping
 * are serialized by mControlLock, while mLock guards the timer pointer and the generation number
 * for short moments only. Each start or stop raises that number, so ticks of an earlier series are
 * dropped in deliver().
 */
#include "NvMeetingKit/TimeTick.h"

#include "NvCommonLib/LmGCDTimer.h"
#include "NvCommonLib/NvLog.h"

TimeTick& TimeTick::getInstance() {
    // Lives for the whole process (ticks may still be in flight at exit).
    static TimeTick* instance = new TimeTick();
    return *instance;
}

TimeTick::TimeTick() = default;
TimeTick::~TimeTick() = default;

void TimeTick::registerDelegate(const std::shared_ptr<TimeTickDelegate>& delegate) { mDelegateList.add(delegate); }

void TimeTick::unregisterDelegate(const std::shared_ptr<TimeTickDelegate>& delegate) { mDelegateList.remove(delegate); }

void TimeTick::startTimeTick() {
    std::lock_guard control(mControlLock);
    std::shared_ptr<LmGCDTimer> timer;
    std::uint64_t generation = 0;
    {
        std::lock_guard lk(mLock);
        if (!mTickTimer) mTickTimer = std::make_shared<LmGCDTimer>();
        timer = mTickTimer;
        generation = ++mGeneration;
    }
    // Called after mLock is released, because deliver() needs that lock for each tick. Stopping
    // first makes a second start a restart.
    timer->stopGCDTimer();
    timer->startGCDTimer(
        TICK_DURATION_MS, TICK_PERIOD_MS, [] {},
        [this, generation](std::int64_t remaining) { deliver(generation, remaining); });
    NvLog::i("TimeTick startTimeTick");
}

void TimeTick::stopTimeTick() {
    std::lock_guard control(mControlLock);
    std::shared_ptr<LmGCDTimer> timer;
    {
        std::lock_guard lk(mLock);
        timer = mTickTimer;
        ++mGeneration;
    }
    if (timer) timer->stopGCDTimer();
    NvLog::i("TimeTick stopTimeTick");
}

void TimeTick::deliver(std::uint64_t generation, std::int64_t tick) {
    {
        std::lock_guard lk(mLock);
        if (generation != mGeneration) return;  // a tick of a series that has been replaced or stopped
    }
    // Runs without mLock, so a listener may call code that takes it. A tick already past the check
    // can still arrive while stopTimeTick() runs.
    for (const auto& listener : mDelegateList.snapshot()) listener->onTimeTick(tick);
}
