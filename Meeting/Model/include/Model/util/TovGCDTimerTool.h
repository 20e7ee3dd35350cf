#pragma once
// The application's registry of named timers. A scheduled timer fires at once and then every interval
// on its queue (a serial work queue the caller gives, else one of the registry's own per name); a
// one-shot timer (repeats false) fires once and removes itself. Scheduling a registered name keeps
// its queue and restarts it from now with the new interval, repeat flag and action; an action of an
// earlier schedule that has not started by then no longer runs. Time comes from LmTimerService
// (virtual in tests). Any thread; actions run without the registry's lock held.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Model/ModelExport.h"

class LmGCDQueue;
class LmTimerService;

class MEETINGMODEL_EXPORT TovGCDTimerTool {
public:
    using Action = std::function<void()>;

    static TovGCDTimerTool& shared();

    // Without a name nothing happens. An interval that is negative or not a number leaves the timer
    // unscheduled (logged); a repeating timer fires at most once per millisecond.
    void scheduleTimer(const std::optional<std::string>& name, const std::shared_ptr<LmGCDQueue>& queue, bool repeats,
                       Action action, double interval);
    // Removes and stops the named timer; an action already running finishes. Unknown names: nothing.
    void cancelTimer(const std::optional<std::string>& name);
    bool timerExists(const std::optional<std::string>& name);
    // Queues the block on the named timer's queue, behind every action already handed to it: when it
    // runs, the firings so far have run (a barrier for tests that check that a firing did nothing).
    // False, and the block is dropped, when no timer has that name.
    bool afterQueuedWork(const std::optional<std::string>& name, Action block);

    TovGCDTimerTool() = default;
    TovGCDTimerTool(const TovGCDTimerTool&) = delete;
    TovGCDTimerTool& operator=(const TovGCDTimerTool&) = delete;

private:
    struct Timer;
    void arm(const std::string& name, const std::shared_ptr<Timer>& timer, std::uint64_t generation, std::int64_t dueMs);
    void fire(const std::string& name, const std::shared_ptr<Timer>& timer, std::uint64_t generation, std::int64_t dueMs);
    void cancelLocked(const std::string& name, std::optional<std::uint64_t> onlyGeneration);

    std::mutex mMutex;
    std::map<std::string, std::shared_ptr<Timer>> timerContainer;
};
