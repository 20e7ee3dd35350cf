#pragma once
// Follows the server's change events and turns them into listener calls on the main thread.
#include <memory>
#include <optional>

#include "NvCommonLib/WeakListenerSet.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "PulseCore.h"
#include "Snapshot.h"

namespace nvaudio::detail {

class Hub final : public PulseCore::Observer {
public:
    // Lives for the process; the first call makes it the connection's observer.
    static Hub& get();

    void onContextReady(pa_context* context, std::uint64_t generation) override;
    void onContextLost(std::uint64_t generation) override;

    // Lock held. While held, server events only mark the picture stale; release reads it again.
    void hold();
    void release();
    // Lock held. Waits until the current connection's first picture has been taken.
    bool waitBaseline();
    // Lock held. The picture of the devices, brought up to date with every change the server made
    // before the call: a mark on this client (one small round trip, see sync) shows that the
    // server's events up to now have arrived, and the picture is taken again only when one of them
    // reported a change. nullptr without a server or when no picture could be taken in time.
    std::shared_ptr<const Snapshot> picture();
    // Pictures taken since the process started.
    std::uint64_t picturesTaken() const { return mPicturesTaken; }

    WeakListenerSet<AudioSystemListener> listeners;

private:
    Hub() = default;
    static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* userdata);
    static void onDeferred(pa_mainloop_api* api, void* userdata);
    void requestRefresh();
    void startRefresh();
    void finishRefresh(Collector& collector);
    void publish(const Snapshot& before, const Snapshot& after);
    // Lock held. Changes a property of this client and waits for the server's event about it: the
    // server sends its events in the order it queued them. False when it did not come in time; a
    // server that sends no such event is not asked again on this connection.
    bool sync(pa_context* context);

    pa_context* mContext = nullptr;
    std::uint64_t mGeneration = 0;
    std::uint64_t mBaselineGeneration = 0;
    std::shared_ptr<const Snapshot> mLast;
    std::unique_ptr<Collector> mRefresh;
    std::unique_ptr<Collector> mSpent;
    bool mDirty = false;
    int mHold = 0;
    // Change events seen (ever), the count the running refresh will cover and the count the last
    // picture covers: a picture is current for a reader once it covers the events seen before.
    std::uint64_t mEventsSeen = 0;
    std::uint64_t mRefreshCovers = 0;
    std::uint64_t mCovered = 0;
    std::uint64_t mPicturesTaken = 0;
    bool mSyncing = false;
    std::uint64_t mSyncsSent = 0;
    std::uint64_t mSyncsSeen = 0;
    std::uint64_t mMarksLostGeneration = 0;
};

}  // namespace nvaudio::detail
