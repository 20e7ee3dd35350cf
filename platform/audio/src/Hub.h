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

    WeakListenerSet<AudioSystemListener> listeners;

private:
    Hub() = default;
    static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* userdata);
    static void onDeferred(pa_mainloop_api* api, void* userdata);
    void requestRefresh();
    void startRefresh();
    void finishRefresh(Collector& collector);
    void publish(const Snapshot& before, const Snapshot& after);

    pa_context* mContext = nullptr;
    std::uint64_t mGeneration = 0;
    std::uint64_t mBaselineGeneration = 0;
    std::optional<Snapshot> mLast;
    std::unique_ptr<Collector> mRefresh;
    std::unique_ptr<Collector> mSpent;
    bool mDirty = false;
    int mHold = 0;
};

}  // namespace nvaudio::detail
