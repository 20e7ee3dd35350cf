#pragma once
// The device layer the meeting engine uses: audio devices as objects, the input and output lists,
// the defaults, lookup by id, aggregate removal, and hardware and device events delivered on the
// main thread. It sits on the sound server (NvPlatformAudio): a device is a sink (output) or a
// source (input); the virtual device, a sink whose monitor carries the computer's sound, is listed
// among both the outputs and the inputs under one id, as the engine expects of it.
//
// Every query asks the sound server (a blocking round trip): call it from a work queue or the main
// thread, never from a capture callback.
#include "AudioCore/AudioCoreExport.h"
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nvaudio {
struct Device;
}

enum class TransportType : std::uint8_t {
    builtIn,
    aggregate,
    virtual_,
    pci,
    usb,
    fireWire,
    bluetooth,
    bluetoothLE,
    hdmi,
    displayPort,
    airPlay,
    avb,
    thunderbolt,
};

MEETINGAUDIOCORE_EXPORT const char* transportTypeName(TransportType type);

class MEETINGAUDIOCORE_EXPORT AudioDevice {
public:
    explicit AudioDevice(const nvaudio::Device& device);

    std::uint32_t id() const { return mId; }
    const std::optional<std::string>& uid() const { return mUid; }
    // The name as last read; empty for a device that has gone away.
    const std::string& name() const { return mName; }
    const std::optional<TransportType>& transportType() const { return mTransport; }
    // "Speaker (3, usb)", for log lines.
    std::string description() const;
    bool hasInput() const { return mHasInput; }
    bool hasOutput() const { return mHasOutput; }
    // Input streams and no output streams.
    bool isInputOnly() const { return mHasInput && !mHasOutput; }
    std::uint32_t sampleRate() const { return mSampleRate; }

    bool setAsDefaultOutputDevice() const;
    bool setAsDefaultInputDevice() const;

    // The same device (the same id).
    bool operator==(const AudioDevice& other) const { return mId == other.mId; }

    // Devices with input (output) streams, ordered by id: the order stays as long as the devices do.
    static std::vector<AudioDevice> allInputDevices();
    static std::vector<AudioDevice> allOutputDevices();
    static std::optional<AudioDevice> defaultInputDevice();
    static std::optional<AudioDevice> defaultOutputDevice();
    static std::optional<AudioDevice> lookup(std::uint32_t id);
    // True when the device was an aggregate and is gone.
    static bool destoryAggregateDevice(const AudioDevice& device);

    // The name the virtual device carries.
    static constexpr const char* VIRTUAL_DEVICE_NAME = "Virtual Audio";

private:
    std::uint32_t mId = 0;
    std::optional<std::string> mUid;
    std::string mName;
    std::optional<TransportType> mTransport;
    std::uint32_t mSampleRate = 0;
    bool mHasInput = false;
    bool mHasOutput = false;
};

// ---- events ----

enum class AudioEventFamily : std::uint8_t { hardware, device };

enum class AudioHardwareEventKind : std::uint8_t {
    deviceListChanged,
    defaultInputDeviceChanged,
    defaultOutputDeviceChanged,
    defaultSystemOutputDeviceChanged,
};

enum class AudioDeviceEventKind : std::uint8_t {
    nominalSampleRateDidChange,
    availableNominalSampleRatesDidChange,
    clockSourceDidChange,
    nameDidChange,
    listDidChange,
    isRunningDidChange,
    isRunningSomewhereDidChange,
    isJackConnectedDidChange,
    preferredChannelsForStereoDidChange,
    hogModeDidChange,
    volumeDidChange,
    muteDidChange,
    dataSourceDidChange,
};

enum class AudioDirection : std::uint8_t { playback, recording };

struct MEETINGAUDIOCORE_EXPORT AudioEvent {
    AudioEventFamily family = AudioEventFamily::hardware;
    AudioHardwareEventKind hardwareKind = AudioHardwareEventKind::deviceListChanged;
    AudioDeviceEventKind deviceKind = AudioDeviceEventKind::nameDidChange;
    std::vector<AudioDevice> addedDevices;    // deviceListChanged
    std::vector<AudioDevice> removedDevices;  // deviceListChanged
    std::optional<AudioDevice> device;        // the default changes (none: no default) and device events
    std::uint32_t channel = 0;                // volume and mute: 0, the whole device
    AudioDirection direction = AudioDirection::playback;  // volume and mute
};

class MEETINGAUDIOCORE_EXPORT AudioEventSubscriber {
public:
    virtual ~AudioEventSubscriber() = default;
    virtual void eventReceiver(const AudioEvent& event) = 0;
    // Tells subscribers apart.
    virtual std::intptr_t hashValue() const { return reinterpret_cast<std::intptr_t>(this); }
};

// Delivers the sound server's changes on the main thread, one event after the other. Subscribers
// are held weakly; one subscription per subscriber and family.
class MEETINGAUDIOCORE_EXPORT AudioNotificationCenter {
public:
    static AudioNotificationCenter& defaultCenter();

    void subscribe(const std::shared_ptr<AudioEventSubscriber>& subscriber, AudioEventFamily family);
    void unsubscribe(const AudioEventSubscriber& subscriber, AudioEventFamily family);

    // Fans one event out to the family's subscribers (the sound server's listener calls it).
    void post(const AudioEvent& event);

    AudioNotificationCenter(const AudioNotificationCenter&) = delete;
    AudioNotificationCenter& operator=(const AudioNotificationCenter&) = delete;

private:
    AudioNotificationCenter() = default;
    struct Entry {
        std::weak_ptr<AudioEventSubscriber> subscriber;
        std::intptr_t hash = 0;
        AudioEventFamily family = AudioEventFamily::hardware;
    };
    std::mutex mLock;
    std::vector<Entry> mEntries;
    std::shared_ptr<void> mListener;  // the sound server listener, made on the first subscription
};
