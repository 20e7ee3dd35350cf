/*
 * Runs named timers whose actions execute on a queue, either once or repeatedly. Scheduling stores
 * a Timer under its name and arms a deadline with the timer service; the firing arms the next
 * deadline and passes the action to the queue, where it is checked once more before it runs. The
 * map and the Timer fields are guarded by mMutex, while actions run outside it. Generation numbers
 * tell a current firing from one that was replaced or cancelled.
 */
#include "Model/util/TovGCDTimerTool.h"

#include <cmath>

#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmTimerService.h"
#include "NvCommonLib/NvLog.h"

struct TovGCDTimerTool::Timer {
    std::shared_ptr<LmGCDQueue> queue;
    // Each schedule gets a new generation; firings of an older one are dropped.
    std::uint64_t generation = 0;
    bool repeats = false;
    std::int64_t intervalMs = 0;
    std::shared_ptr<Action> action;
    std::shared_ptr<LmTimerService> service;
    // Zero means that no deadline is waiting at the service.
    std::uint64_t pendingId = 0;
};

TovGCDTimerTool& TovGCDTimerTool::shared() {
    // Lives for the whole process: timers may still fire while statics are destroyed.
    static auto* registry = std::make_unique<TovGCDTimerTool>().release();
    return *registry;
}

void TovGCDTimerTool::scheduleTimer(const std::optional<std::string>& name, const std::shared_ptr<LmGCDQueue>& queue,
                                    bool repeats, Action action, double interval) {
    if (!name) return;
    if (!std::isfinite(interval) || interval < 0) {
        NvLog::wFmt("TovGCDTimerTool: interval is not usable, timer not scheduled", *name, interval);
        return;
    }
    const double ms = std::round(interval * 1000.0);
    // Capped before the cast, because converting a double beyond the int64 range is undefined.
    const std::int64_t intervalMs = ms > 9.0e15 ? static_cast<std::int64_t>(9.0e15) : static_cast<std::int64_t>(ms);

    std::lock_guard lk(mMutex);
    auto& timer = timerContainer[*name];
    if (!timer) {
        timer = std::make_shared<Timer>();
        // The queue is chosen when the name is first used; scheduling an existing name again keeps
        // it and ignores the argument.
        timer->queue = queue ? queue : std::make_shared<LmGCDQueue>("TovGCDTimerTool." + *name);
    }
    if (timer->service && timer->pendingId) timer->service->cancel(timer->pendingId);
    timer->generation++;
    timer->repeats = repeats;
    // At least 1 ms, since fire divides by the interval: 0.0004 s would round to 0.
    timer->intervalMs = std::max<std::int64_t>(intervalMs, 1);
    timer->action = std::make_shared<Action>(std::move(action));
    timer->service = LmTimerService::shared();
    // The first deadline is now, so the interval spaces only the firings that follow.
    arm(*name, timer, timer->generation, timer->service->nowMs());
}

// Called with mMutex held.
void TovGCDTimerTool::arm(const std::string& name, const std::shared_ptr<Timer>& timer, std::uint64_t generation,
                          std::int64_t dueMs) {
    // Weak, so a waiting deadline does not keep a cancelled timer alive.
    std::weak_ptr<Timer> weak = timer;
    timer->pendingId = timer->service->scheduleAt(dueMs, [this, name, weak, generation, dueMs] {
        if (auto t = weak.lock()) fire(name, t, generation, dueMs);
    });
}

// On the timer service's thread: hands the action to the timer's queue and arms the next firing.
void TovGCDTimerTool::fire(const std::string& name, const std::shared_ptr<Timer>& timer, std::uint64_t generation,
                           std::int64_t dueMs) {
    std::shared_ptr<LmGCDQueue> queue;
    std::shared_ptr<Action> action;
    bool repeats = false;
    {
        std::lock_guard lk(mMutex);
        auto it = timerContainer.find(name);
        // The service may already have begun this firing when the timer was cancelled or
        // rescheduled, so name, object and generation must all still match.
        if (it == timerContainer.end() || it->second != timer || timer->generation != generation) return;
        queue = timer->queue;
        action = timer->action;
        repeats = timer->repeats;
        timer->pendingId = 0;
        if (repeats) {
            // The next deadline on the schedule's grid, skipping the ones already past.
            const std::int64_t now = timer->service->nowMs();
            std::int64_t next = dueMs + timer->intervalMs;
            // With a deadline of 1000, an interval of 100 and now at 1350, next starts at 1100 and
            // gains (250 / 100 + 1) * 100 = 300, giving 1400. A deadline equal to now is skipped
            // too.
            if (next <= now) next += ((now - next) / timer->intervalMs + 1) * timer->intervalMs;
            arm(name, timer, generation, next);
        }
    }
    std::weak_ptr<Timer> weak = timer;
    // The captured action stays alive even if a new schedule replaces the timer's own. A repeating
    // timer is already armed again here, so runs can queue up behind a slow action.
    queue->dispatch_async([this, name, weak, generation, action, repeats] {
        {
            // Still the same schedule? A cancel or a new schedule since the firing drops this run.
            std::lock_guard lk(mMutex);
            auto t = weak.lock();
            auto it = timerContainer.find(name);
            if (!t || it == timerContainer.end() || it->second != t || t->generation != generation) return;
        }
        // Runs without the lock, which lets an action schedule or cancel timers, its own included.
        if (*action) (*action)();
        if (!repeats) {
            // Removes this one-shot only: the name may have been scheduled again from inside the action.
            std::lock_guard lk(mMutex);
            cancelLocked(name, generation);
        }
    });
}

// The caller holds mMutex. With onlyGeneration set, a newer schedule under the same name is left
// alone.
void TovGCDTimerTool::cancelLocked(const std::string& name, std::optional<std::uint64_t> onlyGeneration) {
    auto it = timerContainer.find(name);
    if (it == timerContainer.end()) return;
    const auto& timer = it->second;
    if (onlyGeneration && timer->generation != *onlyGeneration) return;
    if (timer->service && timer->pendingId) timer->service->cancel(timer->pendingId);
    timer->pendingId = 0;
    timer->generation++;
    // Comes last because timer refers into the map entry.
    timerContainer.erase(it);
}

// Does not wait for an action that has passed its last check; that one may still be running on
// return.
void TovGCDTimerTool::cancelTimer(const std::optional<std::string>& name) {
    if (!name) return;
    std::lock_guard lk(mMutex);
    cancelLocked(*name, std::nullopt);
}

// A one-shot timer still exists while its action runs and goes once the action has returned.
bool TovGCDTimerTool::timerExists(const std::optional<std::string>& name) {
    if (!name) return false;
    std::lock_guard lk(mMutex);
    return timerContainer.count(*name) != 0;
}

// Puts the block behind the work already handed to the timer's queue. Without such a timer it
// returns false and the block is dropped.
bool TovGCDTimerTool::afterQueuedWork(const std::optional<std::string>& name, Action block) {
    if (!name) return false;
    std::shared_ptr<LmGCDQueue> queue;
    {
        std::lock_guard lk(mMutex);
        auto it = timerContainer.find(*name);
        if (it == timerContainer.end()) return false;
        queue = it->second->queue;
    }
    queue->dispatch_async(std::move(block));
    return true;
}
