/*
 * Routes events from the audio device layer to listeners through one shared hub. The hub
 * subscribes to the notification center for the hardware and device families. For an incoming
 * event, receive maps the kind to a type and emits the device on that type's channel, while a
 * changed device list goes out on a separate event that carries the added and removed devices. The
 * functions that add, resume or remove listeners act on the same hub, and mLock guards its channel
 * table, its subscription flag and its two lists of kept handles.
 */
#include "Engine/AudioDeviceEvents.h"

#include <syslog.h>

#include <optional>

namespace {

// An empty result means the kind has no channel, and receive drops the event. The switch has no
// default, so a newly added kind that is not listed here also ends up as an empty result.
std::optional<AudioDeviceEventType> typeOf(AudioDeviceEventKind kind) {
    switch (kind) {
        case AudioDeviceEventKind::isJackConnectedDidChange: return AudioDeviceEventType::isJackConnectedChanged;
        case AudioDeviceEventKind::isRunningSomewhereDidChange: return AudioDeviceEventType::isRunningSomewhereChanged;
        case AudioDeviceEventKind::volumeDidChange: return AudioDeviceEventType::volumeChanged;
        case AudioDeviceEventKind::muteDidChange: return AudioDeviceEventType::muteChanged;
        case AudioDeviceEventKind::nominalSampleRateDidChange: return AudioDeviceEventType::nominalSampleRateChanged;
        case AudioDeviceEventKind::availableNominalSampleRatesDidChange:
            return AudioDeviceEventType::availableNominalSampleRatesChanged;
        case AudioDeviceEventKind::clockSourceDidChange: return AudioDeviceEventType::clockSourceChanged;
        case AudioDeviceEventKind::nameDidChange: return AudioDeviceEventType::nameChanged;
        case AudioDeviceEventKind::listDidChange: return AudioDeviceEventType::listChanged;
        case AudioDeviceEventKind::isRunningDidChange: return AudioDeviceEventType::isRunningChanged;
        case AudioDeviceEventKind::preferredChannelsForStereoDidChange:
            return AudioDeviceEventType::preferredChannelsForStereoChanged;
        case AudioDeviceEventKind::hogModeDidChange: return AudioDeviceEventType::hogModeChanged;
        case AudioDeviceEventKind::dataSourceDidChange: break;  // no channel of its own
    }
    return std::nullopt;
}

std::optional<AudioDeviceEventType> typeOf(AudioHardwareEventKind kind) {
    switch (kind) {
        case AudioHardwareEventKind::defaultInputDeviceChanged: return AudioDeviceEventType::inputChanged;
        case AudioHardwareEventKind::defaultOutputDeviceChanged: return AudioDeviceEventType::outputChanged;
        case AudioHardwareEventKind::defaultSystemOutputDeviceChanged: return AudioDeviceEventType::systemDeviceChanged;
        // receive handles this kind before it asks for a type, because it carries two lists of
        // devices and not a single one.
        case AudioHardwareEventKind::deviceListChanged: break;
    }
    return std::nullopt;
}

// A one-shot listener for one device: fires for that device, re-arms itself for any other. The
// listener holds its channel weakly (the channel holds the listener until it fires).
EventListenerRef armOnceFor(const AudioDeviceEvents::DeviceChannelRef& channel, std::uint32_t id,
                            std::shared_ptr<const std::function<void()>> handler) {
    // A strong reference here would form a cycle, channel to listener to channel, and neither
    // would be freed.
    std::weak_ptr<AudioDeviceEvents::DeviceChannel> weak = channel;
    return channel->once([weak, id, handler](const AudioDevice& device) {
        if (device.id() == id) {
            // An empty handler still uses up the listener, it just runs nothing.
            if (*handler) (*handler)();
        } else if (auto again = weak.lock()) {
            // The one-shot listener is spent by the other device's event, so a new one takes its
            // place. Armed for id 7, an event for device 3 leads here, and a later one for device
            // 7 runs the handler and arms nothing more. The handler is shared by pointer, so
            // re-arming does not copy the function.
            armOnceFor(again, id, handler);
        }
    });
}

}  // namespace

AudioDeviceEvents::AudioDeviceEvents(Token) {
    // The slot at index i belongs to the type whose enum value is i. The casts to an index
    // elsewhere rely on this, so the values must stay below kTypeCount.
    mChannels.reserve(kTypeCount);
    for (std::size_t i = 0; i < kTypeCount; ++i) mChannels.push_back(std::make_shared<DeviceChannel>());
}

AudioDeviceEvents& AudioDeviceEvents::shared() {
    // The device layer holds its subscribers weakly: the hub is owned here.
    static const std::shared_ptr<AudioDeviceEvents> hub = std::make_shared<AudioDeviceEvents>(Token{});
    return *hub;
}

bool AudioDeviceEvents::isReplaceable(AudioDeviceEventType type) {
    return type == AudioDeviceEventType::volumeChanged || type == AudioDeviceEventType::isAliveChanged ||
           type == AudioDeviceEventType::nominalSampleRateChanged;
}

// Returns a shared reference taken under the lock. Callers emit or register on it after the lock
// is released, so a handler may call back into the hub without blocking on mLock, and a channel
// that recreateEvents swaps out meanwhile stays alive until they are done.
AudioDeviceEvents::DeviceChannelRef AudioDeviceEvents::channel(AudioDeviceEventType type) const {
    std::lock_guard lk(mLock);
    return mChannels[static_cast<std::size_t>(type)];
}

bool AudioDeviceEvents::isSubscribed() const {
    std::lock_guard lk(mLock);
    return mSubscribed;
}

// Repeated calls are cheap: the flag is tested and set in one locked step, so of several callers
// just one goes on to the center. The center is called outside the lock, which keeps mLock from
// being held across foreign code. shared_from_this needs the hub to be owned by a shared_ptr, as
// shared() arranges.
void AudioDeviceEvents::subscribe() {
    {
        std::lock_guard lk(mLock);
        if (mSubscribed) return;
        mSubscribed = true;
    }
    auto& center = AudioNotificationCenter::defaultCenter();
    center.subscribe(shared_from_this(), AudioEventFamily::hardware);
    center.subscribe(shared_from_this(), AudioEventFamily::device);
}

void AudioDeviceEvents::unsubscribe() {
    auto& center = AudioNotificationCenter::defaultCenter();
    center.unsubscribe(*this, AudioEventFamily::hardware);
    center.unsubscribe(*this, AudioEventFamily::device);
    std::lock_guard lk(mLock);
    // Clearing the flag lets the next subscribe() register with the center again.
    mSubscribed = false;
}

void AudioDeviceEvents::receive(const AudioEvent& event) {
    if (event.family == AudioEventFamily::hardware) {
        if (event.hardwareKind == AudioHardwareEventKind::deviceListChanged) {
            // A list notification that names no added and no removed device is not passed on.
            if (event.addedDevices.empty() && event.removedDevices.empty()) return;
            mDeviceListChangedEvent->emit(ListChangedDevices{event.addedDevices, event.removedDevices});
            return;
        }
        // A default that changed to no device at all carries nothing to emit.
        const auto type = typeOf(event.hardwareKind);
        if (type && event.device) channel(*type)->emit(*event.device);
        return;
    }
    if (event.family == AudioEventFamily::device) {
        const auto type = typeOf(event.deviceKind);
        if (type && event.device) channel(*type)->emit(*event.device);
    }
}

// Makes sure the hub is subscribed before the handler goes onto the channel. With keep, the hub
// stores a reference to the handle as well, and that is what resumeListeners and
// removeAllListeners act on; without it, neither of them touches the listener.
EventListenerRef AudioDeviceEvents::addListener(AudioDeviceEventType type, bool keep, DeviceHandler handler) {
    AudioDeviceEvents& hub = shared();
    hub.subscribe();
    EventListenerRef handle = hub.channel(type)->on(std::move(handler));
    if (keep) {
        std::lock_guard lk(hub.mLock);
        hub.mListeners.push_back(handle);
    }
    return handle;
}

EventListenerRef AudioDeviceEvents::addListener(AudioDeviceEventType type, const AudioDevice& device, bool keep,
                                                std::function<void()> handler) {
    // The id is copied because the handler runs later, when the caller's device object may no
    // longer exist. Events for other devices reach the lambda too and are ignored there.
    const std::uint32_t id = device.id();
    return addListener(type, keep, [id, handler = std::move(handler)](const AudioDevice& d) {
        if (d.id() == id && handler) handler();
    });
}

EventListenerRef AudioDeviceEvents::addDeviceListListener(ListHandler handler) {
    AudioDeviceEvents& hub = shared();
    EventListenerRef handle = hub.mDeviceListChangedEvent->on(std::move(handler));
    std::lock_guard lk(hub.mLock);
    // These handles are always kept, in a list apart from mListeners.
    hub.mDeviceListListeners.push_back(handle);
    return handle;
}

// The handle goes to the caller alone and is not stored in the hub, so removeAllListeners does not
// switch this listener off itself.
EventListenerRef AudioDeviceEvents::addOnceListener(AudioDeviceEventType type, DeviceHandler handler) {
    AudioDeviceEvents& hub = shared();
    hub.subscribe();
    return hub.channel(type)->once(std::move(handler));
}

EventListenerRef AudioDeviceEvents::addOnceListener(AudioDeviceEventType type, const AudioDevice& device,
                                                    std::function<void()> handler) {
    return armOnceFor(shared().channel(type), device.id(),
                      std::make_shared<const std::function<void()>>(std::move(handler)));
}

void AudioDeviceEvents::resumeListeners() {
    AudioDeviceEvents& hub = shared();
    hub.subscribe();
    std::lock_guard lk(hub.mLock);
    for (const auto& h : hub.mListeners) h->setListening(true);
}

// Leaves the center first, so the source of events is cut before the kept handles are switched off
// and forgotten. Adding a per-type listener with addListener subscribes the hub again.
void AudioDeviceEvents::removeAllListeners() {
    AudioDeviceEvents& hub = shared();
    hub.unsubscribe();
    std::lock_guard lk(hub.mLock);
    for (const auto& h : hub.mListeners) h->setListening(false);
    hub.mListeners.clear();
    for (const auto& h : hub.mDeviceListListeners) h->setListening(false);
    hub.mDeviceListListeners.clear();
}

void AudioDeviceEvents::recreateEvents(const std::vector<AudioDeviceEventType>& types) {
    AudioDeviceEvents& hub = shared();
    hub.subscribe();
    for (AudioDeviceEventType type : types) {
        if (isReplaceable(type)) {
            std::lock_guard lk(hub.mLock);
            // Listeners registered so far stay on the old channel, which receive no longer looks
            // up, so they get no further events from the hub. An emission already under way holds
            // its own reference and finishes on the old channel.
            hub.mChannels[static_cast<std::size_t>(type)] = std::make_shared<DeviceChannel>();
        } else {
            syslog(LOG_NOTICE, "This event can't be recreated, or change this code");
        }
    }
}
