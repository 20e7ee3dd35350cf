#pragma once
// The clock and one-shot scheduler behind the countdown timers. The real service runs callbacks on
// the background pool; tests install a virtual one and move its time by hand.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include "NvCommonLib/NvCommonLibExport.h"

#include "NvCommonLib/NvCommonLibExport.h"

class NVCOMMONLIB_EXPORT LmTimerService {
public:
    using Callback = std::function<void()>;
    virtual ~LmTimerService() = default;

    // Milliseconds on this service's clock.
    virtual std::int64_t nowMs() = 0;
    // Runs the callback once at (or after) the given time. Returns an id (never 0).
    virtual std::uint64_t scheduleAt(std::int64_t dueMs, Callback cb) = 0;
    // A cancelled callback that has not started never runs.
    virtual void cancel(std::uint64_t id) = 0;

    // The service used by timers started from now on.
    static std::shared_ptr<LmTimerService> shared();
    // Installs a service (nullptr restores the real one).
    static void setShared(std::shared_ptr<LmTimerService> service);
};

// The scheduling both services share: callbacks waiting for their time, earliest first.
class NVCOMMONLIB_EXPORT LmScheduledTimerService : public LmTimerService {
public:
    std::uint64_t scheduleAt(std::int64_t dueMs, Callback cb) override;
    void cancel(std::uint64_t id) override;

protected:
    // Guards mQueue; mScheduled is notified after every scheduleAt.
    std::mutex mMutex;
    std::condition_variable mScheduled;
    // Keyed by (due time, id): in time order, and in scheduling order within one time.
    std::map<std::pair<std::int64_t, std::uint64_t>, Callback> mQueue;

private:
    std::uint64_t mNextId = 1;
};

// Virtual time: nothing runs until advance(); due callbacks then run on the advancing thread, in time order.
class NVCOMMONLIB_EXPORT LmVirtualTimerService : public LmScheduledTimerService {
public:
    std::int64_t nowMs() override;
    // Moves the clock forward by ms, running every callback that falls due on the way.
    void advance(std::int64_t ms);
    std::size_t pending();

private:
    std::int64_t mNow = 0;
};
