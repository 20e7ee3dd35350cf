/*
 * Keeps a picture of the server's devices and reports the differences between one picture and the
 * next to listeners. A server event starts a Collector; when it finishes, its raw data becomes a
 * Snapshot, which is compared with the last one and then replaces it. Events that arrive during a
 * refresh or a hold only set mDirty and share one later refresh. Readers go through picture(),
 * which compares counts of events seen and covered to tell whether the last picture will do. The
 * PulseCore lock guards this state, and the loop thread has it during callbacks.
 */
#include "Hub.h"

#include <chrono>
#include <string>
#include <utility>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformAudio/detail/Pictures.h"

namespace nvaudio::detail {

Hub& Hub::get() {
    static Hub* hub = [] {
        auto* h = new Hub();  // lives for the process
        auto& core = PulseCore::instance();
        PulseCore::Lock lk;
        core.setObserver(h);
        // A context that was ready before the observer was set has already made its state
        // callback, so it is handed over here. Doing both under one lock leaves no gap in which a
        // new connection could be missed.
        if (pa_context* c = core.currentContext()) h->onContextReady(c, core.generation());
        return h;
    }();
    return *hub;
}

// Starts afresh on a new connection but keeps mLast, so the first picture after a reconnect is
// compared with the last one before it. mBaselineGeneration is left alone too: until that picture
// is in, it differs from mGeneration and readers wait.
void Hub::onContextReady(pa_context* context, std::uint64_t generation) {
    mContext = context;
    mGeneration = generation;
    mRefresh.reset();
    mDirty = false;
    pa_context_set_subscribe_callback(context, &Hub::onEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CLIENT);
    // Subscribing comes before the first refresh so that a change made while the picture is being
    // collected still raises an event. The unref gives up only our reference; the request itself
    // goes on.
    if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
    startRefresh();
}

void Hub::onContextLost(std::uint64_t generation) {
    if (generation != mGeneration) return;
    mContext = nullptr;
    mRefresh.reset();
    mDirty = false;
}

void Hub::onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
    auto* self = static_cast<Hub*>(userdata);
    if (c != self->mContext) return;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_CLIENT) {
        // Clients are no devices; only this process's own marks (see sync) count.
        if (index == pa_context_get_index(c)) {
            ++self->mSyncsSeen;
            PulseCore::instance().signal();
        }
        return;
    }
    // Counted before the refresh is requested, so a refresh started right here already covers this
    // event.
    ++self->mEventsSeen;
    self->requestRefresh();
}

void Hub::requestRefresh() {
    // However many events come during one refresh or hold, they lead to a single further refresh.
    if (mHold > 0 || mRefresh) {
        mDirty = true;
        return;
    }
    startRefresh();
}

void Hub::startRefresh() {
    // Frees the collector that finished last. This must not run inside that collector's own
    // callback, which is why finishRefresh defers the next start.
    mSpent.reset();
    if (!mContext) return;
    const std::uint64_t generation = mGeneration;
    // Taken before the requests go out, so a later event never counts as covered. With 7 events
    // seen at the start and an eighth during the refresh, mCovered becomes 7 and a reader that
    // needs 8 waits for the next picture.
    mRefreshCovers = mEventsSeen;
    mRefresh = std::make_unique<Collector>(mContext, [this, generation](Collector& c) {
        if (generation == mGeneration) finishRefresh(c);
    });
    if (mRefresh->finished()) mRefresh.reset();  // nothing could be sent; the connection is going
}

void Hub::onDeferred(pa_mainloop_api*, void* userdata) {
    auto* self = static_cast<Hub*>(userdata);
    // Checked again because things may have changed since this was scheduled. If a hold has begun,
    // release() starts the refresh; if another refresh is running, its finishRefresh schedules
    // this once more.
    if (self->mDirty && self->mHold == 0 && !self->mRefresh) {
        self->mDirty = false;
        self->startRefresh();
    }
}

void Hub::finishRefresh(Collector& collector) {
    // collector is *mRefresh and still running its callback: keep it until the next refresh.
    mSpent = std::move(mRefresh);
    if (!collector.failed()) {
        auto next = std::make_shared<const Snapshot>(buildSnapshot(collector.raw));
        // Compares before mLast is replaced. The very first picture has nothing to be compared
        // with and is not announced.
        if (mLast && mBaselineGeneration != 0) publish(*mLast, *next);
        mLast = std::move(next);
        mBaselineGeneration = mGeneration;
        mCovered = mRefreshCovers;
        ++mPicturesTaken;
        // Wakes the threads in waitBaseline() and picture(), whose conditions read the fields set
        // just above. A failed refresh leaves mCovered as it was, so they go on waiting.
        PulseCore::instance().signal();
    } else if (mContext && pa_context_get_state(mContext) == PA_CONTEXT_READY) {
        mDirty = true;  // try again while the connection lasts
    }
    // Runs once this callback has returned, since startRefresh destroys the collector that is
    // still calling us.
    if (mDirty) pa_mainloop_api_once(PulseCore::instance().api(), &Hub::onDeferred, this);
}

void Hub::hold() { ++mHold; }

void Hub::release() {
    // Holds nest, and only the last release acts. If a refresh is still running, mDirty stays set
    // and finishRefresh sees to it.
    if (--mHold == 0 && mDirty && !mRefresh) {
        mDirty = false;
        startRefresh();
    }
}

bool Hub::waitBaseline() {
    auto& core = PulseCore::instance();
    // mGeneration keeps its value after a connection is lost, so mContext has to be tested as
    // well.
    return core.waitUntil([&] { return mContext && mBaselineGeneration == mGeneration; });
}

namespace {
// Nothing to do here: waitOperation learns of the end from the operation's state.
void onProplistUpdated(pa_context*, int, void*) {}
}  // namespace

bool Hub::sync(pa_context* context) {
    auto& core = PulseCore::instance();
    if (mMarksLostGeneration != 0 && mMarksLostGeneration == mGeneration) return false;
    // One mark at a time: the server folds a change event of a client into one still waiting to be
    // sent, which would then come before events queued after it.
    core.waitUntil([&] { return !mSyncing; });
    mSyncing = true;
    // The mark has arrived once the count passes this value: with 4 seen before, the fifth event
    // ends the wait.
    const std::uint64_t before = mSyncsSeen;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, "cantoradesk.sync", std::to_string(++mSyncsSent).c_str());
    const bool sent =
        core.waitOperation(pa_context_proplist_update(context, PA_UPDATE_REPLACE, props, &onProplistUpdated, nullptr));
    pa_proplist_free(props);
    // The event follows the answer at once where the server reports such changes.
    const bool seen = sent && core.waitUntil([&] { return mSyncsSeen > before || mContext != context; },
                                             std::chrono::milliseconds(1000));
    mSyncing = false;
    // Lets the next thread waiting for mSyncing make its mark.
    core.signal();
    // Only an answered request without an event on the same connection counts against the server.
    // A lost connection proves nothing, and a new generation is tried again.
    if (sent && !seen && mContext == context) {
        NVLOG_LW("sound server: no event for a change of this client; device reads take a new picture each");
        mMarksLostGeneration = mGeneration;
    }
    return seen && mContext == context;
}

std::shared_ptr<const Snapshot> Hub::picture() {
    auto& core = PulseCore::instance();
    // The waits below give up the lock, and a reconnect may then drop the connection's own
    // reference.
    const ContextRef ctx(core.readyContext());
    if (!ctx) return nullptr;
    // The server queues its change events in order: once the event of a mark made now arrives,
    // every change it made before has been reported. Without the mark, a new picture is taken.
    if (!sync(ctx.get()) && mContext == ctx.get()) {
        // Counts an event that never came, so the last picture no longer suffices. With 5 seen and
        // 5 covered, the count becomes 6 and only a refresh started from now on can satisfy the
        // wait below.
        ++mEventsSeen;
        requestRefresh();
    }
    const std::uint64_t seen = mEventsSeen;
    const bool current = core.waitUntil([&] {
        return mContext == ctx.get() && mBaselineGeneration == mGeneration && mCovered >= seen && mLast;
    });
    // The snapshot is const and shared, so a later refresh replaces mLast without touching what
    // the caller holds.
    return current ? mLast : nullptr;
}

std::uint64_t picturesTaken() {
    Hub& hub = Hub::get();
    PulseCore::Lock lk;
    return hub.picturesTaken();
}

std::shared_ptr<const Snapshot> readSnapshot() { return Hub::get().picture(); }

namespace {

// Decides what counts as a change of a device that is in both pictures. A field not compared here
// can differ without onDeviceChanged being called.
bool sameState(const Device& a, const Device& b) {
    return a.name == b.name && a.sampleRate == b.sampleRate && a.channels == b.channels &&
           a.latencyUsec == b.latencyUsec && a.ports == b.ports && a.activePort == b.activePort &&
           a.volume == b.volume && a.muted == b.muted && a.running == b.running && a.transport == b.transport;
}

// Holds copies of the devices, so the posted call does not depend on either snapshot still
// existing.
struct Events {
    std::vector<Device> added;
    std::vector<Device> removed;
    std::vector<std::pair<Device, Device>> changed;
    bool inputChanged = false;
    bool outputChanged = false;
    std::optional<Device> input;
    std::optional<Device> output;
};

std::optional<Device> lookup(const Snapshot& s, std::uint32_t id) {
    const Device* d = s.find(id);
    return d ? std::optional<Device>(*d) : std::nullopt;
}

}  // namespace

// Devices are matched by id. With ids 3 and 5 before and 5 and 8 after, 8 is added, 3 is removed
// and 5 is reported only if sameState finds a difference.
void Hub::publish(const Snapshot& before, const Snapshot& after) {
    auto ev = std::make_shared<Events>();
    for (const auto& d : after.devices) {
        const Device* old = before.find(d.id);
        if (!old) {
            ev->added.push_back(d);
        } else if (!sameState(*old, d)) {
            ev->changed.emplace_back(*old, d);
        }
    }
    for (const auto& d : before.devices) {
        if (!after.find(d.id)) ev->removed.push_back(d);
    }
    ev->inputChanged = before.defaultInputId != after.defaultInputId;
    ev->outputChanged = before.defaultOutputId != after.defaultOutputId;
    // Stays empty when the new default id belongs to no device in the picture.
    ev->input = lookup(after, after.defaultInputId);
    ev->output = lookup(after, after.defaultOutputId);
    if (ev->added.empty() && ev->removed.empty() && ev->changed.empty() && !ev->inputChanged && !ev->outputChanged) {
        return;
    }
    NVLOG_LD("sound devices: %zu added, %zu removed, %zu changed, default input %s, default output %s",
             ev->added.size(), ev->removed.size(), ev->changed.size(), ev->inputChanged ? "changed" : "same",
             ev->outputChanged ? "changed" : "same");
    // The listeners present when the change was seen hear of it (held weakly until then).
    std::vector<std::weak_ptr<AudioSystemListener>> targets;
    for (const auto& l : listeners.snapshot()) targets.push_back(l);
    if (targets.empty()) return;
    MainQueue::post([ev, targets = std::move(targets)] {
        for (const auto& weak : targets) {
            // Keeps the listener alive through its calls; one destroyed since the post is skipped.
            // The device list comes first, so a listener knows of a new device before hearing that
            // it is the default.
            auto l = weak.lock();
            if (!l) continue;
            if (!ev->added.empty() || !ev->removed.empty()) l->onDeviceListChanged(ev->added, ev->removed);
            for (const auto& [b, a] : ev->changed) l->onDeviceChanged(b, a);
            if (ev->inputChanged) l->onDefaultInputChanged(ev->input);
            if (ev->outputChanged) l->onDefaultOutputChanged(ev->output);
        }
    });
}

}  // namespace nvaudio::detail
