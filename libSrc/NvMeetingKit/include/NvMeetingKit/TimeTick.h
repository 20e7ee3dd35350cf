#pragma once
// A process-wide once-a-second pulse shared by any number of weakly held listeners. Ticks arrive on a
// background pool thread, never on the main thread; listeners that touch the UI hop to it themselves.
#include <cstdint>
#include <memory>
#include <mutex>

#include "NvCommonLib/WeakListenerSet.h"
#include "NvMeetingKit/NvMeetingKitExport.h"

class LmGCDTimer;

class NVMEETINGKIT_EXPORT TimeTickDelegate {
public:
    virtual ~TimeTickDelegate() = default;
    // tick: the countdown value of this tick (86399 for the first tick of a series, then one less
    // each second, 0 for the last). Use it as the signal, not as elapsed time.
    virtual void onTimeTick(std::int64_t tick) = 0;
};

class NVMEETINGKIT_EXPORT TimeTick {
public:
    static TimeTick& getInstance();
    // A copy of the shared tick is the shared tick.
    TimeTick& mutableCopy() { return *this; }

    // Adds the listener unless it is registered already (an absent one changes nothing). Listeners
    // stay registered across stop and start; a destroyed listener drops out by itself.
    void registerDelegate(const std::shared_ptr<TimeTickDelegate>& delegate);
    void unregisterDelegate(const std::shared_ptr<TimeTickDelegate>& delegate);
    // Ends a running series (its remaining ticks are dropped) and starts a new 24-hour series: a tick
    // every 1000 ms, the first one second from now.
    void startTimeTick();
    // Ends the running series. A tick already being delivered may still reach the listeners once.
    void stopTimeTick();

    TimeTick(const TimeTick&) = delete;
    TimeTick& operator=(const TimeTick&) = delete;

    static constexpr std::int64_t TICK_DURATION_MS = 86'400'000;
    static constexpr std::int64_t TICK_PERIOD_MS = 1'000;

private:
    TimeTick();
    ~TimeTick();
    void deliver(std::uint64_t generation, std::int64_t tick);

    std::mutex mControlLock;  // one start or stop at a time; never held while listeners run
    std::mutex mLock;         // the timer and the generation of the current series
    std::shared_ptr<LmGCDTimer> mTickTimer;
    std::uint64_t mGeneration = 0;
    WeakListenerSet<TimeTickDelegate> mDelegateList;
};
