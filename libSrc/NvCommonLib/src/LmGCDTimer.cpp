#include "NvCommonLib/LmGCDTimer.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmTimerService.h"
#include "NvCommonLib/NvLog.h"

namespace {

// The real service: one thread waits for the earliest due time and hands callbacks to the pool.
class RealTimerService final : public LmScheduledTimerService {
public:
    RealTimerService() {
        std::thread([this] { run(); }).detach();
    }
    std::int64_t nowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    void run() {
        std::unique_lock lk(mMutex);
        for (;;) {
            if (mQueue.empty()) {
                mScheduled.wait(lk);
                continue;
            }
            const auto due = mQueue.begin()->first.first;
            const auto now = nowMs();
            if (due > now) {
                mScheduled.wait_for(lk, std::chrono::milliseconds(due - now));
                continue;
            }
            auto cb = std::move(mQueue.begin()->second);
            mQueue.erase(mQueue.begin());
            LmGCDQueue::dispatchGlobal(std::move(cb));
        }
    }
};

std::mutex gServiceMutex;
std::shared_ptr<LmTimerService>& realService() {
    static auto* s = new std::shared_ptr<LmTimerService>(std::make_shared<RealTimerService>());
    return *s;
}
std::shared_ptr<LmTimerService>& currentService() {
    static auto* s = new std::shared_ptr<LmTimerService>();
    return *s;
}

// Timer chatter goes to the log at debug level, never to the terminal.
void console(const std::string& text) { NvLog::d(text); }

}  // namespace

std::shared_ptr<LmTimerService> LmTimerService::shared() {
    std::lock_guard lk(gServiceMutex);
    if (!currentService()) return realService();
    return currentService();
}

void LmTimerService::setShared(std::shared_ptr<LmTimerService> service) {
    std::lock_guard lk(gServiceMutex);
    currentService() = std::move(service);
}

std::int64_t LmVirtualTimerService::nowMs() {
    std::lock_guard lk(mMutex);
    return mNow;
}

std::uint64_t LmScheduledTimerService::scheduleAt(std::int64_t dueMs, Callback cb) {
    std::uint64_t id = 0;
    {
        std::lock_guard lk(mMutex);
        id = mNextId++;
        mQueue.emplace(std::make_pair(dueMs, id), std::move(cb));
    }
    mScheduled.notify_all();
    return id;
}

void LmScheduledTimerService::cancel(std::uint64_t id) {
    std::lock_guard lk(mMutex);
    const auto it = std::find_if(mQueue.begin(), mQueue.end(), [id](const auto& e) { return e.first.second == id; });
    if (it != mQueue.end()) mQueue.erase(it);
}

void LmVirtualTimerService::advance(std::int64_t ms) {
    std::unique_lock lk(mMutex);
    const std::int64_t target = mNow + ms;
    while (!mQueue.empty() && mQueue.begin()->first.first <= target) {
        auto it = mQueue.begin();
        mNow = std::max(mNow, it->first.first);
        auto cb = std::move(it->second);
        mQueue.erase(it);
        lk.unlock();
        if (cb) cb();
        lk.lock();
    }
    mNow = target;
}

std::size_t LmVirtualTimerService::pending() {
    std::lock_guard lk(mMutex);
    return mQueue.size();
}

// One start of the timer. It owns its counter and its callbacks; a later start makes a new one, so
// a late tick of an old schedule can only ever end that old schedule. It never reaches back to its
// timer: the timer's lock is always taken before a schedule's, never after.
struct LmGCDTimer::Schedule : std::enable_shared_from_this<LmGCDTimer::Schedule> {
    std::shared_ptr<LmTimerService> service;
    std::mutex m;
    bool cancelled = false;  // stopped, replaced or finished: no tick is delivered any more
    std::uint64_t pendingId = 0;
    std::int64_t start = 0;
    std::int64_t period = 1;
    std::int64_t k = 0;
    std::int64_t counter = 0;
    OnFinish onFinish;
    OnTick onTick;

    void armNext() {
        // Ticks that fell due while nothing could run are delivered as one.
        const std::int64_t now = service->nowMs();
        std::int64_t next = k + 1;
        if (start + next * period < now) next = (now - start) / period + 1;
        k = next;
        auto self = shared_from_this();
        pendingId = service->scheduleAt(start + next * period, [self] { self->fire(); });
    }

    void fire() {
        std::unique_lock lk(m);
        if (cancelled) return;
        pendingId = 0;
        --counter;
        if (counter < 0) {
            // Finished: the timer reads as stopped from here on, and lets go of the callbacks.
            cancelled = true;
            auto finish = std::move(onFinish);
            onTick = nullptr;
            lk.unlock();
            console("on GCD TimeOut");
            if (finish) finish();
            return;
        }
        const std::int64_t remaining = counter;
        lk.unlock();
        if (onTick) onTick(remaining);
        lk.lock();
        if (!cancelled) armNext();
    }

    // Whether it was still running.
    bool cancel() {
        std::lock_guard lk(m);
        const bool wasRunning = !cancelled;
        cancelled = true;
        if (pendingId) service->cancel(pendingId);
        pendingId = 0;
        return wasRunning;
    }

    bool running() {
        std::lock_guard lk(m);
        return !cancelled;
    }
};

LmGCDTimer::~LmGCDTimer() { stopGCDTimer(); }

void LmGCDTimer::startGCDTimer(std::int64_t duration, std::int64_t period, OnFinish onFinish, OnTick onTick) {
    if (period <= 0) period = 1;
    auto s = std::make_shared<Schedule>();
    s->service = LmTimerService::shared();
    s->period = period;
    s->counter = duration / period;
    s->onFinish = std::move(onFinish);
    s->onTick = std::move(onTick);
    std::shared_ptr<Schedule> replaced;
    {
        // The running schedule is taken out and the new one put in as one step, so that of two
        // starts at once neither leaves a schedule behind that no stop can reach.
        std::lock_guard lk(mLock);
        replaced = std::exchange(t_timer, s);
        std::lock_guard slk(s->m);
        s->start = s->service->nowMs();
        s->armNext();
    }
    stopped(replaced);
    console("start GCD Timer, duration:" + std::to_string(duration) + ", period:" + std::to_string(period));
}

void LmGCDTimer::stopGCDTimer() {
    std::shared_ptr<Schedule> s;
    {
        std::lock_guard lk(mLock);
        s = std::move(t_timer);
        t_timer.reset();
    }
    stopped(s);
}

void LmGCDTimer::stopped(const std::shared_ptr<Schedule>& schedule) {
    // A schedule that already finished is idle: stopping it says nothing.
    if (schedule && schedule->cancel()) console("stop GCD Timer");
}

bool LmGCDTimer::isRunning() {
    std::lock_guard lk(mLock);
    return t_timer && t_timer->running();
}
