// The media player's platform player: a GStreamer playbin. Bus messages are taken off the
// streaming threads at once and handled on a serial queue of the player's own, in order; only this
// pipeline's bus is watched.
#include <gst/gst.h>

#include <cmath>
#include <mutex>

#include "AutoTest/AVMediaPlayer.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmGCDTimer.h"
#include "NvCommonLib/NvLog.h"

namespace {

// Maps playbin's state and bus messages to the Events callbacks. mLock guards the flags, the item
// number and the stored callbacks; handle and tick copy what they need under it and call out after
// releasing it, so a callback may call hasItem or seek without locking the same non-recursive
// mutex twice.
class GStreamerBackend final : public MediaBackend, public std::enable_shared_from_this<GStreamerBackend> {
public:
    GStreamerBackend() {
        static std::once_flag once;
        // GStreamer is initialised once per process, however many backends are made.
        // gst_init_check reports a failure that can be logged, where gst_init would end the
        // process.
        std::call_once(once, [] {
            GError* error = nullptr;
            if (!gst_init_check(nullptr, nullptr, &error)) {
                NvLog::e(std::string("MediaPlayer: GStreamer cannot start: ") + (error ? error->message : "unknown"));
                if (error) g_error_free(error);
            }
        });
        mPlaybin = gst_element_factory_make("playbin", nullptr);
        if (mPlaybin) {
            // A new element comes with a floating reference; sinking it makes this object the
            // owner, and shutdown gives that reference back.
            gst_object_ref_sink(mPlaybin);
            GstBus* bus = gst_element_get_bus(mPlaybin);
            // The handler gets a bare this pointer, so shutdown has to take it off the bus before
            // the object goes away.
            gst_bus_set_sync_handler(bus, &GStreamerBackend::onBusMessage, this, nullptr);
            gst_object_unref(bus);
        } else {
            NvLog::e("MediaPlayer: no playbin element");
        }
    }

    ~GStreamerBackend() override { shutdown(); }

    void setEvents(Events events) override {
        std::lock_guard lock(mLock);
        mEvents = std::move(events);
    }

    void replaceItem(const std::string& uri) override {
        // Stopping the ticker first keeps the old item's timer from running on while the state is
        // reset for the new one.
        mTicker.stopGCDTimer();
        {
            std::lock_guard lock(mLock);
            mPrerolled = false;
            mPendingSeek = nullptr;
            mHasItem = !uri.empty() && mPlaybin;
            // Messages carry the item number they arrived under. If this goes from 3 to 4, a
            // message still queued with 3 is dropped by handle and cannot mark the new item as
            // ready or failed.
            ++mItem;
        }
        if (!mPlaybin || uri.empty()) return;
        // playbin takes up a new uri when it starts from a stopped state, hence NULL first. PAUSED
        // then loads the media and prerolls it without playing; the end of that preroll arrives as
        // ASYNC_DONE, which handle reports as ReadyToPlay.
        gst_element_set_state(mPlaybin, GST_STATE_NULL);
        g_object_set(mPlaybin, "uri", uri.c_str(), nullptr);
        gst_element_set_state(mPlaybin, GST_STATE_PAUSED);
        mTicker.startGCDTimer(LmGCDTimer::FOREVER, 1000, [] {}, [this](std::int64_t) { tick(); });
    }

    bool hasItem() override {
        std::lock_guard lock(mLock);
        return mHasItem;
    }

    double duration() override {
        gint64 nanoseconds = 0;
        // NAN stands for a length that is not known, so callers have to test with isfinite before
        // doing sums with it. A known 3,500,000,000 ns gives 3.5.
        if (!mPlaybin || !gst_element_query_duration(mPlaybin, GST_FORMAT_TIME, &nanoseconds) || nanoseconds < 0) return NAN;
        return static_cast<double>(nanoseconds) / GST_SECOND;
    }

    void play() override {
        if (mPlaybin) gst_element_set_state(mPlaybin, GST_STATE_PLAYING);
    }
    void pause() override {
        if (mPlaybin) gst_element_set_state(mPlaybin, GST_STATE_PAUSED);
    }

    void seek(double seconds, std::function<void(bool)> completion) override {
        // Seconds become nanoseconds, so 1.5 is sent as 1,500,000,000. FLUSH throws away data
        // already queued so that the jump takes effect at once; KEY_UNIT lands on a key frame,
        // which is quick but may be a little off the requested time.
        const bool started = mPlaybin && gst_element_seek_simple(mPlaybin, GST_FORMAT_TIME,
                                                                 GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                                                 static_cast<gint64>(seconds * GST_SECOND));
        if (!started) {
            // A refused seek is answered right here on the caller's thread, with mLock not held.
            if (completion) completion(false);
            return;
        }
        std::lock_guard lock(mLock);
        // Kept until handle sees an ASYNC_DONE after the first preroll, which it takes as the end
        // of this seek.
        mPendingSeek = std::move(completion);
    }

    float volume() override {
        gdouble value = 1.0;
        if (mPlaybin) g_object_get(mPlaybin, "volume", &value, nullptr);
        return static_cast<float>(value);
    }
    void setVolume(float value) override {
        if (mPlaybin) g_object_set(mPlaybin, "volume", static_cast<gdouble>(value), nullptr);
    }

    // May be called more than once: a later call, such as the destructor's, finds mPlaybin null
    // and skips the teardown. The callbacks are cleared first so that nothing new is reported
    // while the pipeline stops.
    void shutdown() override {
        mTicker.stopGCDTimer();
        {
            std::lock_guard lock(mLock);
            mEvents = {};
            mPendingSeek = nullptr;
            mShutdown = true;
        }
        if (mPlaybin) {
            GstBus* bus = gst_element_get_bus(mPlaybin);
            // The order matters. With the handler gone no new work is queued, NULL stops the
            // streaming threads, and the empty block below then waits for the queued blocks, which
            // hold a bare pointer to this object.
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
            gst_element_set_state(mPlaybin, GST_STATE_NULL);
            mQueue.dispatch_sync([] {});  // messages already taken off the bus have been handled
            GstElement* playbin;
            {
                // tick takes its own reference under this same lock, so it sees either a live
                // playbin or null. The last unref is left until after the lock is released.
                std::lock_guard lock(mLock);
                playbin = mPlaybin;
                mPlaybin = nullptr;
            }
            gst_object_unref(playbin);
        }
    }

private:
    enum class Kind { AsyncDone, Eos, Error, Buffering };

    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
        auto* self = static_cast<GStreamerBackend*>(data);
        // Only the pipeline's own messages or those of its elements reach this bus.
        Kind kind;
        int percent = 0;
        std::string error;
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_ASYNC_DONE: kind = Kind::AsyncDone; break;
            case GST_MESSAGE_EOS: kind = Kind::Eos; break;
            case GST_MESSAGE_ERROR: {
                kind = Kind::Error;
                GError* e = nullptr;
                gst_message_parse_error(message, &e, nullptr);
                error = e ? e->message : "unknown";
                if (e) g_error_free(e);
                break;
            }
            case GST_MESSAGE_BUFFERING:
                kind = Kind::Buffering;
                gst_message_parse_buffering(message, &percent);
                break;
            // Nobody pops messages from this bus, so any that were passed on would pile up in it;
            // that is why every path drops them.
            default: return GST_BUS_DROP;
        }
        std::uint64_t item;
        {
            std::lock_guard lock(self->mLock);
            if (self->mShutdown) return GST_BUS_DROP;
            // The number is read when the message arrives, not when it is handled, so that handle
            // can tell whether the item has been replaced in between.
            item = self->mItem;
        }
        // The message's contents are copied into the block because the message itself is not kept
        // after this handler returns.
        self->mQueue.dispatch_async([self, kind, percent, error, item] { self->handle(kind, percent, error, item); });
        return GST_BUS_DROP;
    }

    void handle(Kind kind, int percent, const std::string& error, std::uint64_t item) {
        Events events;
        std::function<void(bool)> seekDone;
        bool firstPreroll = false;
        bool wasPrerolled;
        {
            std::lock_guard lock(mLock);
            if (item != mItem || mShutdown) return;  // a replaced item's message
            events = mEvents;
            wasPrerolled = mPrerolled;
            // ASYNC_DONE ends both a preroll and a flushing seek. The first one for an item counts
            // as its preroll; later ones complete the pending seek, if there is one.
            if (kind == Kind::AsyncDone) {
                if (!mPrerolled) {
                    mPrerolled = firstPreroll = true;
                } else {
                    seekDone = std::move(mPendingSeek);
                    mPendingSeek = nullptr;
                }
            }
        }
        switch (kind) {
            case Kind::AsyncDone:
                if (firstPreroll) {
                    if (events.statusChanged) events.statusChanged(Status::ReadyToPlay);
                    const double total = duration();
                    // The whole length is reported as loaded in one go, right after ReadyToPlay; a
                    // 90 second file gives (90, 90). An unknown length reports nothing.
                    if (events.loadedTimeRanges && std::isfinite(total)) events.loadedTimeRanges(total, total);
                } else if (seekDone) {
                    seekDone(true);
                }
                break;
            case Kind::Eos:
                if (events.didPlayToEnd) events.didPlayToEnd();
                break;
            case Kind::Error:
                NvLog::w("MediaPlayer pipeline error: " + error);
                // The same pipeline error means two things: before the preroll the item could not
                // be opened, afterwards playback broke off midway.
                if (!wasPrerolled) {
                    if (events.statusChanged) events.statusChanged(Status::Failed);
                } else if (events.failedToPlayToEnd) {
                    events.failedToPlayToEnd();
                }
                break;
            case Kind::Buffering:
                // Partial levels are not passed on: 40 percent gives no event, 100 gives
                // likelyToKeepUp(true).
                if (percent >= 100 && events.likelyToKeepUp) events.likelyToKeepUp(true);
                break;
        }
    }

    void tick() {
        Events events;
        GstElement* playbin = nullptr;
        {
            std::lock_guard lock(mLock);
            if (!mPrerolled || mShutdown || !mPlaybin) return;
            events = mEvents;
            // The extra reference keeps the playbin alive during the query, which runs without the
            // lock, even if shutdown drops the owner's reference meanwhile.
            playbin = GST_ELEMENT(gst_object_ref(mPlaybin));
        }
        gint64 position = 0;
        const bool known = gst_element_query_position(playbin, GST_FORMAT_TIME, &position) && position >= 0;
        gst_object_unref(playbin);
        if (known && events.tick) events.tick(static_cast<double>(position) / GST_SECOND);
    }

    GstElement* mPlaybin = nullptr;
    std::mutex mLock;
    Events mEvents;
    std::function<void(bool)> mPendingSeek;
    // False from replaceItem until the item's first ASYNC_DONE. It holds back ticks and decides
    // how errors and later ASYNC_DONE messages are read.
    bool mPrerolled = false;
    bool mHasItem = false;
    bool mShutdown = false;
    std::uint64_t mItem = 0;
    LmGCDQueue mQueue{"AVMediaPlayer"};
    LmGCDTimer mTicker;
};

}  // namespace

std::unique_ptr<MediaBackend> MediaBackend::makeGStreamer() { return std::make_unique<GStreamerBackend>(); }
