#pragma once
// The wait for the end of one speech stream: the caller's completion, how far the empty frame has
// got, the server's confirmation and the time limits. Main thread.
//
// Two limits bound a wait. While the stream is on an open connection, the wait ends with failure
// when nothing moves for PROGRESS_LIMIT (the empty frame or the audio ahead of it going out counts
// as movement). A stop whose stream is down keeps the stream going through reconnects until its
// empty frame is out, for at most the stop limit (a setting); past it, a stream still waiting
// for a connection ends with failure.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class LmGCDTimer;

class EndOfStreamWait {
public:
    using Listener = std::function<void(std::int64_t route, bool success)>;
    // Where the empty frame is.
    enum class Phase {
        None,                // no wait
        AwaitingConnection,  // waits for a connection to be ready
        Queued,              // waits on the connection behind audio still going out
        Sent,                // handed to the connection: the confirmation is due
    };
    static constexpr std::int64_t PROGRESS_LIMIT_MS = 15000;
    // The preference that bounds a stop's wait for its stream to come back, in seconds.
    static constexpr const char* STOP_LIMIT_PREF = "speechStopWaitSeconds";
    static constexpr std::int64_t DEFAULT_STOP_LIMIT_S = 60;

    // expired(stopLimit) runs on the main thread when a limit of the current wait has passed.
    explicit EndOfStreamWait(std::function<void(bool stopLimit)> expired);
    ~EndOfStreamWait();
    EndOfStreamWait(const EndOfStreamWait&) = delete;
    EndOfStreamWait& operator=(const EndOfStreamWait&) = delete;

    // A new wait; one still waiting is dropped without its listener being called. finishStream: the
    // stream is carried through drops until its empty frame is out, within the stop limit.
    void begin(Listener listener, bool finishStream);
    bool waiting() const { return static_cast<bool>(mListener); }
    bool finishesStream() const { return waiting() && mFinishStream; }
    // A stop's wait whose limit has passed.
    bool stopLimitPassed() const;
    Phase phase() const { return mPhase; }
    void setPhase(Phase phase);
    // The server confirmed the end: true when that completes the wait now; otherwise, while the
    // empty frame has not gone out, the confirmation waits for it.
    bool confirm();
    bool confirmed() const { return mConfirmed; }
    // A new connection: a confirmation counted on the old one does not carry over.
    void connectionReplaced() { mConfirmed = false; }
    // Something moved: the progress limit counts from now.
    void progressed();
    // Ends the wait and gives its listener (empty when nothing waited).
    Listener finish();
    // Changes with every begin and finish: completions of an earlier wait can tell.
    std::uint64_t generation() const { return mGeneration; }

    static std::chrono::milliseconds stopLimit();

private:
    void startStopLimit();
    std::function<void(bool)> mExpired;
    Listener mListener;
    bool mFinishStream = false;
    bool mConfirmed = false;
    Phase mPhase = Phase::None;
    std::uint64_t mGeneration = 0;
    std::int64_t mStopDeadlineMs = 0;
    std::shared_ptr<LmGCDTimer> mProgressTimer;
    std::shared_ptr<LmGCDTimer> mStopTimer;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};
