#pragma once
// Delayed work for the kit's sockets: the delay runs on the common timer service (so tests can drive
// it in virtual time), then the task hops to the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "NvCommonLib/LmTimerService.h"
#include "NvCommonLib/MainQueue.h"

namespace kitscheduler {

struct Scheduled {
    std::shared_ptr<LmTimerService> service;
    std::uint64_t id = 0;
    // The task does not run if it has not started yet.
    void cancel() {
        if (service && id) service->cancel(id);
        service.reset();
        id = 0;
    }
};

inline Scheduled after(std::chrono::milliseconds delay, std::function<void()> task) {
    Scheduled s;
    s.service = LmTimerService::shared();
    s.id = s.service->scheduleAt(s.service->nowMs() + delay.count(), [task = std::move(task)] { MainQueue::post(task); });
    return s;
}

// One pending delayed task at a time: scheduling replaces the pending one.
class Slot {
public:
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { cancel(); }
    void schedule(std::chrono::milliseconds delay, std::function<void()> task) {
        cancel();
        mScheduled = after(delay, std::move(task));
    }
    void cancel() { mScheduled.cancel(); }

private:
    Scheduled mScheduled;
};

// The wait before reconnect attempt t (1-based) of a series: 2.5 s for 1 to 10, 5 s for 11 to 25,
// 7.5 s from 26 on.
inline std::chrono::milliseconds reconnectDelay(std::int64_t t, std::int64_t limit) {
    if (t > 10 && t <= limit / 2) return std::chrono::milliseconds(5000);
    if (t >= limit / 2) return std::chrono::milliseconds(7500);
    return std::chrono::milliseconds(2500);
}

}  // namespace kitscheduler
