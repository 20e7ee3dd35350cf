/*
 * Sends pause, play and seek commands for the page's audio player and passes the player's progress
 * back to native code. A command first installs its callback on the registered instance, then
 * pushes its event; the page's "audioPlayerUpdate" messages are checked, stripped of repeats and
 * given to that callback. One callback is held at a time, so a new command takes over the updates
 * from the one before.
 */
#include "WebBridge/DetailBridge.h"

#include "Model/util/NumericConversions.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/NvLog.h"

namespace {

ClassSlot<std::shared_ptr<NvJSBridge>>& classBridge() {
    static auto* slot = std::make_unique<ClassSlot<std::shared_ptr<NvJSBridge>>>().release();  // lives for the process: senders may come late
    return *slot;
}

ClassSlot<std::shared_ptr<DetailBridge>>& classInstance() {
    static auto* slot = std::make_unique<ClassSlot<std::shared_ptr<DetailBridge>>>().release();  // lives for the process: senders may come late
    return *slot;
}

}  // namespace

DetailBridge::DetailBridge() = default;
DetailBridge::~DetailBridge() = default;

// The instance must be owned by a shared_ptr: otherwise the weak reference is empty, the
// class-wide slot gets null and the handler drops each update. With a null bridge the slots are
// still replaced, and only the page handler is left out.
void DetailBridge::registerBridge(const std::shared_ptr<NvJSBridge>& bridge) {
    IBridge::registerBridge(bridge);
    // The class-wide slot keeps the registered bridge for the process; the handler needs no own hold.
    std::weak_ptr<DetailBridge> weak = weak_from_this();
    classInstance().set(weak.lock());
    classBridge().set(bridge);
    mOptQueue = std::make_shared<LmGCDQueue>("DetailBridge");
    if (!bridge) return;
    bridge->registerHandler("audioPlayerUpdate", [weak](const nlohmann::json& data, const NvJSBridge::Respond&) {
        const nlohmann::json dict = data.is_object() ? data : nlohmann::json::object();
        NvLog::i("JSBridgeImpl recv>>> audioPlayProgressUpdate---data: " + IBridge::printable(dict));
        if (auto self = weak.lock()) self->onAudioPlayerUpdate(dict);
    });
}

void DetailBridge::setOnPlaybackUpdate(OnUpdate onUpdate) {
    // Declared outside the locked block so that the replaced callback, with whatever it captured,
    // is destroyed after the lock is released.
    OnUpdate old;
    {
        std::lock_guard lock(mCallbackLock);
        old = std::exchange(mOnPlaybackUpdate, std::move(onUpdate));
    }
}

void DetailBridge::send(const std::string& text, OnUpdate onUpdate) {
    // The callback is installed before the event goes out, so even the page's first update finds
    // it. An empty callback removes the former one. Without an instance the event is still pushed,
    // but no update is reported.
    if (auto instance = classInstance().get()) instance->setOnPlaybackUpdate(std::move(onUpdate));
    IBridge::pushEnvelope(classBridge().get(), text);
}

void DetailBridge::evtPlayerPause(OnUpdate onUpdate) {
    send("{\"event\":\"evtPlayerPause\", \"data\": {}}", std::move(onUpdate));
}

void DetailBridge::evtPlayerPlay(OnUpdate onUpdate) {
    send("{\"event\":\"evtPlayerPlay\", \"data\": {}}", std::move(onUpdate));
}

void DetailBridge::evtPlayerSeekTo(std::int64_t ts, OnUpdate onUpdate) {
    send("{\"event\":\"evtPlayerSeekTo\", \"data\": {\"ts\": " + std::to_string(ts) + "}}", std::move(onUpdate));
}

void DetailBridge::onAudioPlayerUpdate(const nlohmann::json& data) {
    if (!data.is_object()) return;
    const auto statusIt = data.find("status");
    if (statusIt == data.end() || !statusIt->is_string()) return;
    const auto timeIt = data.find("time");
    if (timeIt == data.end() || !timeIt->is_number()) return;
    std::optional<std::int64_t> time;
    // Unsigned is asked for first because the library's integer test is true for unsigned numbers
    // too, and reading one above the signed range directly as signed would wrap.
    if (timeIt->is_number_unsigned()) {
        time = NumConv::intValue(timeIt->get<std::uint64_t>());
    } else if (timeIt->is_number_integer()) {
        time = timeIt->get<std::int64_t>();
    } else {
        time = NumConv::intValue(timeIt->get<double>());
    }
    if (!time) return;  // a time with no whole-number form is no position
    const std::string status = statusIt->get<std::string>();
    // After "finish" only "play" is taken up again: "finish" at 100 followed by "pause" at 100 is
    // dropped, while "play" at 0 passes.
    if (mAudioState == "finish" && status != "play") return;
    // An update counts as a repeat only when both status and time are unchanged, so "play" at 5
    // and then at 6 are both reported.
    if (status == mAudioState && *time == mProgress) return;
    mProgress = *time;
    mAudioState = status;
    NvLog::i("JSBridgeImpl recv>>> audioProgress: " + mAudioState + ", " + std::to_string(mProgress));
    OnUpdate callback;
    {
        std::lock_guard lock(mCallbackLock);
        // Copied under the lock and called after it, so the callback may itself send a command
        // that installs another callback.
        callback = mOnPlaybackUpdate;
    }
    if (callback) callback(mAudioState, mProgress);
}
