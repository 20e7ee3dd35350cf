#pragma once
// The page's audio player in the meeting detail view: the page reports its player's status and time
// with "audioPlayerUpdate"; native code asks it to pause, play or seek with "evtPlayerPause",
// "evtPlayerPlay" and "evtPlayerSeekTo", each sender handing over the callback that is told of every
// later accepted change.
//
// Threads: the page handler and the state run on the main thread, where the callback is called; the
// senders may be called from any thread (the callback is handed over under a lock).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "WebBridge/IBridge.h"
#include "WebBridge/WebBridgeExport.h"

class LmGCDQueue;

class MEETINGWEBBRIDGE_EXPORT DetailBridge : public IBridge, public std::enable_shared_from_this<DetailBridge> {
public:
    using OnUpdate = std::function<void(const std::string& status, std::int64_t time)>;

    DetailBridge();
    ~DetailBridge() override;

    // Keeps itself and the JavaScript bridge class-wide and registers "audioPlayerUpdate".
    void registerBridge(const std::shared_ptr<NvJSBridge>& bridge) override;

    static void evtPlayerPause(OnUpdate onUpdate);
    static void evtPlayerPlay(OnUpdate onUpdate);
    static void evtPlayerSeekTo(std::int64_t ts, OnUpdate onUpdate);

    // One report of the page's player: a string "status" and a numeric "time" (cut to a whole number);
    // after "finish" only "play" is taken. A change is stored and told to the callback. Main thread.
    void onAudioPlayerUpdate(const nlohmann::json& data);

    std::string audioState() const { return mAudioState; }
    std::int64_t progress() const { return mProgress; }

    std::shared_ptr<LmGCDQueue> mOptQueue;

private:
    static void send(const std::string& text, OnUpdate onUpdate);
    void setOnPlaybackUpdate(OnUpdate onUpdate);

    std::string mAudioState = "idle";  // main thread
    std::int64_t mProgress = 0;        // main thread
    std::mutex mCallbackLock;
    OnUpdate mOnPlaybackUpdate;  // under mCallbackLock
};
