/*
 * Owns the libpulse main loop and the single context on it, and turns libpulse's asynchronous
 * calls into waits with a time-out. readyContext() connects on demand, while onState tells the
 * observer and, once a connection has succeeded, arms a timer to reconnect after a loss. Each
 * newContext() raises the generation, by which others tell connections apart. The waits all rest
 * on waitUntil(), which tests its condition again after a signal(), so code that changes something
 * waited for must signal.
 */
#include "PulseCore.h"

#include <pulse/timeval.h>

#include <algorithm>

#include "NvCommonLib/NvLog.h"

namespace nvaudio::detail {

PulseCore& PulseCore::instance() {
    static PulseCore* core = new PulseCore();  // lives for the process
    return *core;
}

PulseCore::PulseCore() {
    mLoop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(mLoop, "nv-sound-server");
    if (pa_threaded_mainloop_start(mLoop) < 0) NVLOG_LE("sound server loop did not start");
}

// libpulse already holds the lock while it runs callbacks on the loop thread and does not allow
// locking there, so the lock is left alone. mUsable remembers this for the destructor, which must
// unlock only what was locked.
PulseCore::Lock::Lock() : mUsable(!PulseCore::instance().inLoopThread()) {
    if (mUsable) pa_threaded_mainloop_lock(PulseCore::instance().mLoop);
}

PulseCore::Lock::~Lock() {
    if (mUsable) pa_threaded_mainloop_unlock(PulseCore::instance().mLoop);
}

bool PulseCore::inLoopThread() const { return pa_threaded_mainloop_in_thread(mLoop) != 0; }

pa_mainloop_api* PulseCore::api() const { return pa_threaded_mainloop_get_api(mLoop); }

void PulseCore::signal() { pa_threaded_mainloop_signal(mLoop, 0); }

void PulseCore::newContext() {
    if (mContext) {
        // Callbacks go first: disconnecting changes the state, and onState would take that for a
        // lost server and schedule a reconnect.
        pa_context_set_state_callback(mContext, nullptr, nullptr);
        pa_context_set_subscribe_callback(mContext, nullptr, nullptr);
        pa_context_disconnect(mContext);
        // Drops only this class's reference; a ContextRef elsewhere can still keep the old context
        // alive.
        pa_context_unref(mContext);
        mContext = nullptr;
    }
    ++mGeneration;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "CantoraDesk");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.nuvoro.cantoradesk");
    mContext = pa_context_new_with_proplist(api(), "CantoraDesk", props);
    pa_proplist_free(props);
    if (!mContext) return;
    pa_context_set_state_callback(mContext, &PulseCore::onState, this);
    if (pa_context_connect(mContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        NVLOG_LD("sound server connect: %s", pa_strerror(pa_context_errno(mContext)));
    }
}

pa_context* PulseCore::currentContext() const {
    return (mContext && pa_context_get_state(mContext) == PA_CONTEXT_READY) ? mContext : nullptr;
}

pa_context* PulseCore::readyContext() {
    if (inLoopThread()) return currentContext();
    // Reads mContext anew each time, because another thread or the reconnect timer may replace it
    // during the wait. No context counts as a failed one.
    auto state = [this] { return mContext ? pa_context_get_state(mContext) : PA_CONTEXT_FAILED; };
    // A context that is still connecting is kept and waited for, not replaced.
    if (!PA_CONTEXT_IS_GOOD(state())) newContext();
    waitUntil([&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); }, kConnectTimeout);
    return state() == PA_CONTEXT_READY ? mContext : nullptr;
}

void PulseCore::onState(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseCore*>(userdata);
    if (c != self->mContext) return;
    const pa_context_state_t st = pa_context_get_state(c);
    // Woken threads go on only when the loop thread gives up the lock, so the observer has been
    // told by then.
    self->signal();
    if (st == PA_CONTEXT_READY) {
        self->mEverReady = true;
        self->mReconnectDelayMs = 500;
        NVLOG_LI("sound server connected: %s", pa_context_get_server(c) ? pa_context_get_server(c) : "");
        if (self->mObserver) self->mObserver->onContextReady(c, self->mGeneration);
    } else if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) {
        if (self->mObserver) self->mObserver->onContextLost(self->mGeneration);
        // Once a server has been seen, keep looking for it (it may be restarting).
        if (self->mEverReady) self->scheduleReconnect();
    }
}

void PulseCore::scheduleReconnect() {
    // One timer at a time. The delays run 500, 1000, 2000, 4000 and then 5000 ms, until a
    // successful connection sets them back to 500.
    if (mReconnect) return;
    timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(mReconnectDelayMs) * PA_USEC_PER_MSEC);
    mReconnectDelayMs = std::min(mReconnectDelayMs * 2, 5000);
    mReconnect = api()->time_new(api(), &tv, &PulseCore::onReconnectTimer, this);
}

void PulseCore::onReconnectTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* userdata) {
    auto* self = static_cast<PulseCore*>(userdata);
    api->time_free(e);
    self->mReconnect = nullptr;
    // readyContext() may have connected, or begun to, while the timer was pending.
    if (self->mContext && PA_CONTEXT_IS_GOOD(pa_context_get_state(self->mContext))) return;
    self->newContext();
}

namespace {
// Lives on the stack of waitUntil(), so the timer that points to it must be gone before that
// returns.
struct Deadline {
    PulseCore* core;
    bool expired = false;
};
void onDeadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* userdata) {
    auto* d = static_cast<Deadline*>(userdata);
    d->expired = true;
    api->time_free(e);
    d->core->signal();
}
}  // namespace

bool PulseCore::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    if (pred()) return true;
    // Waiting here would block the very thread that has to bring the change.
    if (inLoopThread()) return false;
    Deadline d{this};
    timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* ev = api()->time_new(api(), &tv, &onDeadline, &d);
    while (!pred() && !d.expired) pa_threaded_mainloop_wait(mLoop);
    // The timer is freed exactly once: by onDeadline when it fired, otherwise here.
    if (!d.expired) api()->time_free(ev);
    // Tested once more, so a condition met just as the time ran out still counts.
    return pred();
}

// Takes over the caller's reference to op. A null op, which libpulse returns when a request could
// not be made, is a plain failure.
bool PulseCore::waitOperation(pa_operation* op, std::chrono::milliseconds timeout) {
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* userdata) { static_cast<PulseCore*>(userdata)->signal(); }, this);
    // A context that dies cancels its operations; stop waiting as soon as it is gone.
    waitUntil(
        [this, op] {
            return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !mContext ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(mContext));
        },
        timeout);
    const pa_operation_state_t st = pa_operation_get_state(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    // After this the operation's callback cannot run, so it may safely point to the caller's
    // locals, as in RecordStream's cork().
    if (st == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    // Done means that the server answered, not that it agreed; the outcome reaches the operation's
    // own callback.
    return st == PA_OPERATION_DONE;
}

int contextStatus(pa_context* context) {
    const int err = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
    // An error code of 0 would read as success, so it becomes -PA_ERR_UNKNOWN.
    return err > 0 ? -err : -PA_ERR_UNKNOWN;
}

}  // namespace nvaudio::detail
