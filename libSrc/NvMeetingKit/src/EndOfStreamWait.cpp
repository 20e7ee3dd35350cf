/*
 * Keeps the state of one speech stream's ending and limits how long it may take. begin stores the
 * caller's listener, setPhase follows the empty frame, confirm weighs the server's answer, and
 * finish hands the listener back for the owner to call. Both timers share one expiry path through
 * the main queue, where the generation number tells whether the wait they were armed for is still
 * the current one.
 */
#include "EndOfStreamWait.h"

#include <algorithm>
#include <utility>

#include "NvCommonLib/LmGCDTimer.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/LmTimerService.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

namespace {
// A timer whose expiry reaches the main thread, for the wait of that generation only.
void arm(const std::shared_ptr<LmGCDTimer>& timer, std::int64_t ms, std::weak_ptr<bool> alive, EndOfStreamWait* wait,
         std::uint64_t generation, std::function<void()> onExpiry) {
    timer->startGCDTimer(ms, ms, [] {}, [alive, wait, generation, onExpiry = std::move(onExpiry)](std::int64_t) {
        MainQueue::post([alive, wait, generation, onExpiry] {
            // The order matters: wait is a raw pointer, so it may be read only once alive shows
            // that the object still exists.
            if (alive.expired() || wait->generation() != generation || !wait->waiting()) return;
            onExpiry();
        });
    });
}
}  // namespace

EndOfStreamWait::EndOfStreamWait(std::function<void(bool)> expired)
    : mExpired(std::move(expired)),
      mProgressTimer(std::make_shared<LmGCDTimer>()),
      mStopTimer(std::make_shared<LmGCDTimer>()) {}

EndOfStreamWait::~EndOfStreamWait() {
    *mAlive = false;
    // An expiry already posted to the main queue is not recalled here; it finds mAlive expired and
    // returns.
    mProgressTimer->stopGCDTimer();
    mStopTimer->stopGCDTimer();
}

std::chrono::milliseconds EndOfStreamWait::stopLimit() {
    std::int64_t seconds = DEFAULT_STOP_LIMIT_S;
    if (auto v = LmPrefManager::objectForKey(STOP_LIMIT_PREF); v && v->is_number() && v->get<double>() > 0) {
        // Capping before the cast keeps a huge setting within range: 200000 becomes 86400, and
        // 90.7 is cut to 90.
        seconds = static_cast<std::int64_t>(std::min(v->get<double>(), 86400.0));
    }
    return std::chrono::seconds(seconds);
}

void EndOfStreamWait::begin(Listener listener, bool finishStream) {
    finish();
    mListener = std::move(listener);
    ++mGeneration;
    mFinishStream = finishStream;
    if (finishStream) startStopLimit();
}

void EndOfStreamWait::startStopLimit() {
    const auto limit = stopLimit().count();
    mStopDeadlineMs = LmTimerService::shared()->nowMs() + limit;
    arm(mStopTimer, limit, mAlive, this, mGeneration, [this] {
        // Once the stream is back and the phase is Queued or Sent, this limit no longer ends the
        // wait; the progress limit does.
        if (mPhase == Phase::AwaitingConnection) mExpired(true);
    });
}

bool EndOfStreamWait::stopLimitPassed() const {
    return finishesStream() && LmTimerService::shared()->nowMs() >= mStopDeadlineMs;
}

void EndOfStreamWait::setPhase(Phase phase) {
    mPhase = phase;
    if (phase == Phase::AwaitingConnection && mFinishStream) {
        // A stop's wait for a connection is bounded by the stop limit alone.
        mProgressTimer->stopGCDTimer();
    } else if (phase != Phase::None) {
        progressed();
    }
}

void EndOfStreamWait::progressed() {
    if (!waiting()) return;
    arm(mProgressTimer, PROGRESS_LIMIT_MS, mAlive, this, mGeneration, [this] { mExpired(false); });
}

bool EndOfStreamWait::confirm() {
    if (!waiting()) return false;
    if (mPhase == Phase::Sent) return true;
    mConfirmed = true;
    return false;
}

EndOfStreamWait::Listener EndOfStreamWait::finish() {
    if (mProgressTimer->isRunning()) {
        mProgressTimer->stopGCDTimer();
        NvLog::i("websocket stop endFeedEmptyFrame timer.");
    }
    mStopTimer->stopGCDTimer();
    // Expiries already posted for this wait carry the old number and do nothing.
    ++mGeneration;
    mPhase = Phase::None;
    mConfirmed = false;
    mFinishStream = false;
    // The member is emptied before the caller runs the listener, so that listener can begin a new
    // wait.
    return std::exchange(mListener, nullptr);
}
