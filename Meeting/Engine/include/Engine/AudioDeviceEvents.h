#pragma once
// The audio device event hub: turns the device layer's notifications (AudioNotificationCenter) into
// typed channels to which any part of the application attaches listeners. Sixteen channels carry
// the affected device, one the lists of added and removed devices. The hub subscribes to the device
// layer once, on the first addListener (or subscribe), and stays subscribed.
//
// Threads: the device layer calls receive on the main thread, so every emission starts there.
// Registering listeners is safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "AudioCore/AudioDevice.h"
#include "Engine/EngineExport.h"
#include "Engine/EventEmitter.h"

// The order of the cases is their identity.
enum class AudioDeviceEventType {
    isJackConnectedChanged,
    isRunningSomewhereChanged,
    volumeChanged,
    muteChanged,
    isAliveChanged,
    nominalSampleRateChanged,
    availableNominalSampleRatesChanged,
    clockSourceChanged,
    nameChanged,
    listChanged,
    isRunningChanged,
    preferredChannelsForStereoChanged,
    hogModeChanged,
    outputChanged,
    inputChanged,
    systemDeviceChanged,
};

struct MEETINGENGINE_EXPORT ListChangedDevices {
    std::vector<AudioDevice> added;
    std::vector<AudioDevice> removed;
};

class MEETINGENGINE_EXPORT AudioDeviceEvents final : public AudioEventSubscriber,
                                                 public std::enable_shared_from_this<AudioDeviceEvents> {
public:
    using DeviceChannel = EventEmitter<AudioDevice>;
    using DeviceChannelRef = std::shared_ptr<DeviceChannel>;
    using ListChannel = EventEmitter<ListChangedDevices>;
    using DeviceHandler = std::function<void(const AudioDevice&)>;
    using ListHandler = std::function<void(const ListChangedDevices&)>;

    // The process-wide hub, made on first use and never freed.
    static AudioDeviceEvents& shared();

    // ---- what the meeting engine uses ----
    // Adds a listener to the type's channel (subscribing the hub first). keep: the hub holds the
    // handle for the life of the process; otherwise the listener lives while the caller holds it.
    static EventListenerRef addListener(AudioDeviceEventType type, bool keep, DeviceHandler handler);
    // Adds a listener to the device-list channel; the hub always holds its handle. It does not
    // subscribe the hub: nothing arrives before an addListener (or subscribe) has run.
    static EventListenerRef addDeviceListListener(ListHandler handler);

    // ---- the rest of the hub ----
    // Like addListener, but calls the handler only for events about the given device (same id).
    static EventListenerRef addListener(AudioDeviceEventType type, const AudioDevice& device, bool keep,
                                        std::function<void()> handler);
    // A listener that fires once (subscribing the hub first); the channel keeps it until then.
    static EventListenerRef addOnceListener(AudioDeviceEventType type, DeviceHandler handler);
    // Fires once for the first event about the given device; events about other devices re-arm it.
    static EventListenerRef addOnceListener(AudioDeviceEventType type, const AudioDevice& device,
                                            std::function<void()> handler);
    // Subscribes and lets every kept listener listen again.
    static void resumeListeners();
    // Unsubscribes, pauses every kept and device-list listener and forgets them.
    static void removeAllListeners();
    // Gives the volume, alive and sample-rate channels a new empty channel (dropping their
    // listeners); other types cannot be recreated and are only logged.
    static void recreateEvents(const std::vector<AudioDeviceEventType>& types);
    static void subscribeShared() { shared().subscribe(); }
    static void unsubscribeShared() { shared().unsubscribe(); }

    void subscribe();
    void unsubscribe();
    bool isSubscribed() const;
    // The device layer's callback: one notification re-emitted on its channel.
    void receive(const AudioEvent& event);

    // The channel of a type.
    DeviceChannelRef channel(AudioDeviceEventType type) const;
    const std::shared_ptr<ListChannel>& deviceListChangedEvent() const { return mDeviceListChangedEvent; }

    // AudioEventSubscriber
    void eventReceiver(const AudioEvent& event) override { receive(event); }
    std::intptr_t hashValue() const override { return mHashValue; }

    AudioDeviceEvents(const AudioDeviceEvents&) = delete;
    AudioDeviceEvents& operator=(const AudioDeviceEvents&) = delete;

    // Public for make_shared only; use shared().
    struct Token {};
    explicit AudioDeviceEvents(Token);

private:
    static constexpr std::size_t kTypeCount = 16;
    static bool isReplaceable(AudioDeviceEventType type);

    std::intptr_t mHashValue = 1;
    mutable std::mutex mLock;  // the flag, the channel table and the handle lists
    bool mSubscribed = false;
    std::vector<DeviceChannelRef> mChannels;  // by type; three of them replaceable
    const std::shared_ptr<ListChannel> mDeviceListChangedEvent = std::make_shared<ListChannel>();
    std::vector<EventListenerRef> mListeners;            // kept device-channel handles
    std::vector<EventListenerRef> mDeviceListListeners;  // every device-list handle
};
