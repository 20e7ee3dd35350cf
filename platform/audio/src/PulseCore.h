#pragma once
// The one connection to the sound server: a libpulse threaded main loop and the current context.
// Everything here that says "lock held" must run with PulseCore::Lock taken (callers) or on the loop
// thread (libpulse callbacks, which run with the loop locked).
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace nvaudio::detail {

inline constexpr std::chrono::milliseconds kReplyTimeout{5000};
inline constexpr std::chrono::milliseconds kConnectTimeout{3000};

class PulseCore {
public:
    // Told about the context's life, on the loop thread.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onContextReady(pa_context* context, std::uint64_t generation) = 0;
        virtual void onContextLost(std::uint64_t generation) = 0;
    };

    // Lives for the process.
    static PulseCore& instance();

    class Lock {
    public:
        Lock();
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        // False on the loop thread: blocking work there would wait on itself.
        bool usable() const { return mUsable; }

    private:
        bool mUsable;
    };

    bool inLoopThread() const;
    pa_mainloop_api* api() const;

    // Lock held. The ready context, connecting (and waiting) when there is none; nullptr when no
    // server answered in time.
    pa_context* readyContext();
    // Lock held. The context when it is ready, without connecting.
    pa_context* currentContext() const;
    std::uint64_t generation() const { return mGeneration; }

    // Lock held. Releases the lock while waiting until pred() holds or the time-out passes.
    bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kReplyTimeout);
    // Lock held. Waits for the operation and releases it; cancels it on time-out (so its callback never
    // runs afterwards). True when it ran to its end.
    bool waitOperation(pa_operation* op, std::chrono::milliseconds timeout = kReplyTimeout);
    // Wakes every waiter (loop thread).
    void signal();

    // Set once, before the first connection.
    void setObserver(Observer* observer) { mObserver = observer; }

private:
    PulseCore();
    void newContext();
    void scheduleReconnect();
    static void onState(pa_context* c, void* userdata);
    static void onReconnectTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* userdata);

    pa_threaded_mainloop* mLoop = nullptr;
    pa_context* mContext = nullptr;
    std::uint64_t mGeneration = 0;
    bool mEverReady = false;
    pa_time_event* mReconnect = nullptr;
    int mReconnectDelayMs = 500;
    Observer* mObserver = nullptr;
};

// Lock held (construction and destruction). Keeps a context alive while a call uses it across
// waits: a reconnect made meanwhile (by another call or the loop) drops the connection's own
// reference. Empty for nullptr, which libpulse's calls must never get.
class ContextRef {
public:
    explicit ContextRef(pa_context* context) : mContext(context ? pa_context_ref(context) : nullptr) {}
    ~ContextRef() {
        if (mContext) pa_context_unref(mContext);
    }
    ContextRef(const ContextRef&) = delete;
    ContextRef& operator=(const ContextRef&) = delete;
    pa_context* get() const { return mContext; }
    explicit operator bool() const { return mContext != nullptr; }

private:
    pa_context* mContext;
};

// Turns a libpulse error of the context into a negative status (never 0).
int contextStatus(pa_context* context);

}  // namespace nvaudio::detail
