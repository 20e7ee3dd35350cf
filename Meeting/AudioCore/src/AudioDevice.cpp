/*
 * Turns the audio server's device records into AudioDevice values, and its change callbacks into
 * AudioEvents for subscribers. Lists and lookups copy the fields at the time of the call, so a
 * value held for long can be out of date. The first subscription registers one CenterListener with
 * AudioSystem; its callbacks build events and post them to the notification center, which calls
 * the subscribers of the matching family. The subscriber list is guarded by mLock, and subscribers
 * are called after it is released.
 */
#include "AudioCore/AudioDevice.h"

#include <algorithm>

#include "NvCommonLib/NvLog.h"
#include "NvPlatformAudio/AudioSystem.h"

using nvaudio::AudioSystem;
using nvaudio::Device;

namespace {

// Unknown has no counterpart and gives an empty optional. Leaving out a default case lets the
// compiler warn when a new transport is not handled.
std::optional<TransportType> transportOf(nvaudio::Transport t) {
    switch (t) {
        case nvaudio::Transport::BuiltIn: return TransportType::builtIn;
        case nvaudio::Transport::USB: return TransportType::usb;
        case nvaudio::Transport::Bluetooth: return TransportType::bluetooth;
        case nvaudio::Transport::Aggregate: return TransportType::aggregate;
        case nvaudio::Transport::Virtual: return TransportType::virtual_;
        case nvaudio::Transport::Unknown: break;
    }
    return std::nullopt;
}

// The virtual device records from its monitor: it has input streams as well.
bool isVirtualDevice(const Device& d) { return d.isOutput() && d.name == AudioDevice::VIRTUAL_DEVICE_NAME; }

// Gives callers an order by id that does not depend on the order in which the server lists its
// devices.
std::vector<AudioDevice> sortedById(std::vector<AudioDevice> list) {
    std::sort(list.begin(), list.end(), [](const AudioDevice& a, const AudioDevice& b) { return a.id() < b.id(); });
    return list;
}

}  // namespace

// The table is indexed by the enum's numeric value, so its order must follow the declaration of
// TransportType: value 2 gives "virtual", and 13, one past the end, gives "unknown".
const char* transportTypeName(TransportType type) {
    static constexpr const char* names[] = {"builtIn", "aggregate", "virtual", "pci",     "usb",
                                            "fireWire", "bluetooth", "bluetoothLE", "hdmi", "displayPort",
                                            "airPlay", "avb",       "thunderbolt"};
    // A negative value turns into a huge unsigned one and so also fails the bounds check.
    const auto i = static_cast<std::size_t>(type);
    return i < std::size(names) ? names[i] : "unknown";
}

// The virtual device ends up with both flags set, which setAsDefaultInputDevice relies on to
// refuse it.
AudioDevice::AudioDevice(const Device& device)
    : mId(device.id),
      mUid(device.uid),
      mName(device.name),
      mTransport(transportOf(device.transport)),
      mSampleRate(device.sampleRate),
      mHasInput(device.isInput() || isVirtualDevice(device)),
      mHasOutput(device.isOutput()) {}

// A USB device named Speakers with id 42 reads "Speakers (42, usb)".
std::string AudioDevice::description() const {
    return mName + " (" + std::to_string(mId) + ", " + (mTransport ? transportTypeName(*mTransport) : "unknown") + ")";
}

// A device without outputs is refused by the short circuit, before the server is asked.
bool AudioDevice::setAsDefaultOutputDevice() const { return mHasOutput && AudioSystem::shared().setDefaultOutput(mId) == 0; }

// Succeeds only for a device with inputs and no outputs, so anything that also plays is refused,
// not just the virtual device.
bool AudioDevice::setAsDefaultInputDevice() const {
    if (!mHasInput) return false;
    // The virtual device's input is a monitor, which the server does not take as its default input.
    if (mHasOutput) return false;
    return AudioSystem::shared().setDefaultInput(mId) == 0;
}

// An unavailable device list is treated as empty. value_or returns its vector by value, so the
// loop keeps it alive while it runs.
std::vector<AudioDevice> AudioDevice::allInputDevices() {
    std::vector<AudioDevice> out;
    for (const Device& d : AudioSystem::shared().devices().value_or(std::vector<Device>{})) {
        if (d.isInput() || isVirtualDevice(d)) out.emplace_back(d);
    }
    return sortedById(std::move(out));
}

std::vector<AudioDevice> AudioDevice::allOutputDevices() {
    std::vector<AudioDevice> out;
    for (const Device& d : AudioSystem::shared().outputDevices()) out.emplace_back(d);
    return sortedById(std::move(out));
}

std::optional<AudioDevice> AudioDevice::defaultInputDevice() {
    auto d = AudioSystem::shared().defaultInput();
    if (!d) return std::nullopt;
    return AudioDevice(*d);
}

std::optional<AudioDevice> AudioDevice::defaultOutputDevice() {
    auto d = AudioSystem::shared().defaultOutput();
    if (!d) return std::nullopt;
    return AudioDevice(*d);
}

// Id 0 stands for no device and is answered without a lookup.
std::optional<AudioDevice> AudioDevice::lookup(std::uint32_t id) {
    if (id == 0) return std::nullopt;
    auto d = AudioSystem::shared().deviceById(id);
    if (!d) return std::nullopt;
    return AudioDevice(*d);
}

bool AudioDevice::destoryAggregateDevice(const AudioDevice& device) {
    const int status = AudioSystem::shared().destroyAggregate(device.id());
    if (status != 0) NVLOG_LW("destroy aggregate %s failed: %d", device.description().c_str(), status);
    return status == 0;
}

// ---- events ----

namespace {

// Holds the center by reference, so the center has to outlive any callback made through this
// listener.
class CenterListener final : public nvaudio::AudioSystemListener {
public:
    explicit CenterListener(AudioNotificationCenter& center) : mCenter(center) {}

    // Additions and removals of one change travel in a single event, so a subscriber sees both
    // lists together.
    void onDeviceListChanged(const std::vector<Device>& added, const std::vector<Device>& removed) override {
        AudioEvent e;
        e.family = AudioEventFamily::hardware;
        e.hardwareKind = AudioHardwareEventKind::deviceListChanged;
        for (const Device& d : added) e.addedDevices.emplace_back(d);
        for (const Device& d : removed) e.removedDevices.emplace_back(d);
        mCenter.post(e);
    }
    void onDefaultInputChanged(const std::optional<Device>& device) override {
        postDefault(AudioHardwareEventKind::defaultInputDeviceChanged, device);
    }
    void onDefaultOutputChanged(const std::optional<Device>& device) override {
        // The server has one default output, which is also where system sounds go.
        postDefault(AudioHardwareEventKind::defaultOutputDeviceChanged, device);
        postDefault(AudioHardwareEventKind::defaultSystemOutputDeviceChanged, device);
    }
    // Compares the two states field by field and posts one event per difference, in the order
    // below: a new rate together with a mute change gives nominalSampleRateDidChange, then
    // muteDidChange. If no compared field differs, nothing is posted.
    void onDeviceChanged(const Device& before, const Device& after) override {
        // A device that both plays and records is reported as playback.
        const AudioDirection direction = after.isOutput() ? AudioDirection::playback : AudioDirection::recording;
        // Each event carries the state after the change; the earlier values are not passed on.
        auto post = [&](AudioDeviceEventKind kind) {
            AudioEvent e;
            e.family = AudioEventFamily::device;
            e.deviceKind = kind;
            e.device = AudioDevice(after);
            e.direction = direction;
            mCenter.post(e);
        };
        if (before.sampleRate != after.sampleRate) post(AudioDeviceEventKind::nominalSampleRateDidChange);
        if (before.name != after.name) post(AudioDeviceEventKind::nameDidChange);
        if (before.channels != after.channels) post(AudioDeviceEventKind::preferredChannelsForStereoDidChange);
        // One running flag feeds both kinds, so they are posted together whichever of them a
        // subscriber watches.
        if (before.running != after.running) {
            post(AudioDeviceEventKind::isRunningDidChange);
            post(AudioDeviceEventKind::isRunningSomewhereDidChange);
        }
        if (before.ports != after.ports) post(AudioDeviceEventKind::listDidChange);
        // The active port stands for both the data source and the jack, so one switch of port
        // posts two events.
        if (before.activePort != after.activePort) {
            post(AudioDeviceEventKind::dataSourceDidChange);
            post(AudioDeviceEventKind::isJackConnectedDidChange);
        }
        if (before.volume != after.volume) post(AudioDeviceEventKind::volumeDidChange);
        if (before.muted != after.muted) post(AudioDeviceEventKind::muteDidChange);
    }

private:
    // With no default device left the event is still posted, but its device is not filled in, so
    // receivers must check for that.
    void postDefault(AudioHardwareEventKind kind, const std::optional<Device>& device) {
        AudioEvent e;
        e.family = AudioEventFamily::hardware;
        e.hardwareKind = kind;
        if (device) e.device = AudioDevice(*device);
        mCenter.post(e);
    }

    AudioNotificationCenter& mCenter;
};

}  // namespace

// Initialization of a local static runs once, even when several threads make the first call
// together.
AudioNotificationCenter& AudioNotificationCenter::defaultCenter() {
    static AudioNotificationCenter* center = [] {
        static AudioNotificationCenter instance;
        return &instance;
    }();
    return *center;
}

// Hash and family together identify a subscription: repeating one replaces it, while the same
// subscriber may hold one per family. The entry does not keep the subscriber alive, so the caller
// must hold on to it.
void AudioNotificationCenter::subscribe(const std::shared_ptr<AudioEventSubscriber>& subscriber, AudioEventFamily family) {
    if (!subscriber) return;
    std::shared_ptr<CenterListener> listener;
    {
        std::lock_guard lk(mLock);
        const std::intptr_t hash = subscriber->hashValue();
        // Entries of subscribers that no longer exist are cleared out here too, whatever their
        // family.
        std::erase_if(mEntries, [&](const Entry& e) { return e.subscriber.expired() || (e.hash == hash && e.family == family); });
        mEntries.push_back(Entry{subscriber, hash, family});
        // Decided under the lock, so that one listener is registered even if two threads subscribe
        // at once. The registration itself waits until the lock is released, because it blocks and
        // a callback reaching post needs the same lock.
        if (!mListener) {
            listener = std::make_shared<CenterListener>(*this);
            mListener = listener;
        }
    }
    // Blocks until the server's first picture is taken, so no change after this call is missed.
    if (listener) AudioSystem::shared().addListener(listener);
}

// Matches by hash, not by address, and leaves the subscriber's other families in place. A post
// that has already collected its targets can still deliver after this returns.
void AudioNotificationCenter::unsubscribe(const AudioEventSubscriber& subscriber, AudioEventFamily family) {
    std::lock_guard lk(mLock);
    const std::intptr_t hash = subscriber.hashValue();
    std::erase_if(mEntries, [&](const Entry& e) { return e.subscriber.expired() || (e.hash == hash && e.family == family); });
}

// Delivers on the calling thread, in order of subscription. Targets are collected under the lock
// and called outside it, so a receiver may subscribe or unsubscribe from within eventReceiver
// without deadlock.
void AudioNotificationCenter::post(const AudioEvent& event) {
    std::vector<std::shared_ptr<AudioEventSubscriber>> targets;
    {
        std::lock_guard lk(mLock);
        for (const Entry& e : mEntries) {
            if (e.family != event.family) continue;
            // The shared pointer taken here keeps the subscriber alive until its call is done,
            // even if its owner lets go meanwhile.
            if (auto s = e.subscriber.lock()) targets.push_back(std::move(s));
        }
    }
    for (const auto& s : targets) s->eventReceiver(event);
}
