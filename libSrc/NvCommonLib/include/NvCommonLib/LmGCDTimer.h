#pragma once
// A millisecond countdown timer. With N = duration / period: onTick(N-1) … onTick(0) one period
// apart, the first one period after the start, then onFinish one period after the tick that passed 0.
// Callbacks run on a background pool thread, never on the caller's thread; one timer's callbacks
// never overlap.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include "NvCommonLib/NvCommonLibExport.h"

class LmTimerService;

class NVCOMMONLIB_EXPORT LmGCDTimer {
public:
    using OnFinish = std::function<void()>;
    using OnTick = std::function<void(std::int64_t remaining)>;
    static constexpr std::int64_t FOREVER = std::numeric_limits<std::int64_t>::max();

    LmGCDTimer() = default;
    ~LmGCDTimer();
    LmGCDTimer(const LmGCDTimer&) = delete;
    LmGCDTimer& operator=(const LmGCDTimer&) = delete;

    // Stops a running schedule (without its onFinish) and starts a new one.
    void startGCDTimer(std::int64_t duration, std::int64_t period, OnFinish onFinish, OnTick onTick);
    // Stops the running schedule; onFinish is not called. Harmless when idle.
    void stopGCDTimer();
    bool isRunning();

    struct Schedule;

private:
    // Cancels a schedule taken out of t_timer (none: nothing).
    static void stopped(const std::shared_ptr<Schedule>& schedule);

    std::mutex mLock;
    std::shared_ptr<Schedule> t_timer;
};
