#pragma once
// The engine's audio-device bookkeeping: which input is the meeting microphone, which output the
// device's speaker, where the virtual device and the engine's aggregate output are, the Bluetooth
// device's names and the camera the supported-device list names; and the steps of the device check
// that finds them (the engine's checkDevice runs them in order).
//
// Threads: the engine owns one and uses it on its serial queue only; readers on other threads see
// what the engine publishes. It calls no delegate, listener or completion: the engine does, with
// what the steps return.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCore/AudioDevice.h"
#include "Engine/EngineExport.h"
#include "Engine/SupDeviceModel.h"
#include "NvDevice/DeviceInfo.h"

class MEETINGENGINE_EXPORT MeetingDevices {
public:
    using Devices = std::vector<AudioDevice>;
    using SupportDeviceArray = std::optional<SupportDeviceList>;

    // ---- the bookkeeping ----
    std::optional<DEVICE_STATE> mDeviceState = DEVICE_STATE::NONE;
    std::shared_ptr<CameraInfo> cameraInfo;
    std::optional<AudioDevice> mMicDev;
    std::optional<AudioDevice> mSpeakerDev;
    std::optional<AudioDevice> mVirtualDev;
    // What the device delegate was last told of the virtual device.
    std::optional<bool> isVirtualDevExist = true;
    std::optional<AudioDevice> mOutputAggregateDev;
    std::optional<AudioDevice> mOutputAggregateDev_Old;
    std::optional<std::string> mBluetoothDeviceName;
    std::optional<std::string> mCacheBluetoothDeviceName;

    // ---- name matching ----
    // The first record the name matches (a Bluetooth record by the name's beginning, others by the
    // whole name), else by the camera rule; a camera match writes the name into the record, so that
    // the device matches it by name from then on.
    SupDeviceModelRef findSupportDevice(const std::string& name, const SupportDeviceList& list);
    // The same match without writing any record (off the engine's queue, with the published camera).
    static SupDeviceModelRef findSupportDeviceReadOnly(const std::string& name, const SupportDeviceList& list,
                                                       const std::shared_ptr<CameraInfo>& camera);
    // A record with both names whose Bluetooth or USB name the name begins with (else the camera rule).
    bool isSupportDevice(const std::string& name, const SupportDeviceList& list);
    static bool isSupportDeviceReadOnly(const std::string& name, const SupportDeviceList& list,
                                        const std::shared_ptr<CameraInfo>& camera);
    bool isBluetoothDevice(const std::optional<std::string>& name) const;
    bool isCachedBluetoothDevice(const std::optional<std::string>& name) const;
    // "[Speaker (3, usb), ...]", for log lines.
    static std::string describe(const Devices& devices);
    // Whether the device is an aggregate named like the engine's own.
    static bool isOwnAggregate(const AudioDevice& device);

    // ---- the steps of the device check ----
    // 1. The camera: the USB registry's name for the ids of a record that names no USB name yet.
    void findCamera(const SupportDeviceArray& list);
    // 2. One picture of the devices for the whole check.
    struct Picture {
        Devices inputs;
        Devices outputs;
        std::string describe() const;
    };
    static Picture takePicture();
    // 4. Inputs: the virtual device (kept), and the supported microphone (a camera's only when no other).
    struct InputScan {
        std::optional<AudioDevice> mic;
        std::optional<AudioDevice> camera;
        bool virtualSeen = false;
    };
    InputScan scanInputs(const Devices& inputs, const SupportDeviceArray& list);
    // 5. The microphone is kept; the virtual device is shown during a meeting and forgotten when gone.
    // Whether the virtual device is there (outside a meeting: also hidden with its drop-in installed).
    bool placeMicAndVirtual(InputScan scan, bool idle);
    // 6. Broken, duplicate and leftover aggregates go.
    struct StaleAggregateResult {
        std::optional<AudioDevice> retained;   // the aggregate it kept
        std::vector<std::uint32_t> destroyed;  // ids of those it removed
    };
    StaleAggregateResult clearStaleAggregates(const Devices& outputs);
    // 7. Outputs: the supported speaker (a camera's loudspeaker only when no other), the aggregate the
    // clean-up kept, and one left from an earlier release (kept at once).
    struct OutputScan {
        std::optional<AudioDevice> speaker;
        std::optional<AudioDevice> aggregate;
    };
    OutputScan scanOutputs(const Devices& outputs, const SupportDeviceArray& list, const StaleAggregateResult& stale);
    // 8. Whether the Bluetooth device went away: named, and neither the microphone nor the speaker found.
    bool bluetoothLost(const InputScan& inputs, const OutputScan& outputs) const;
    // 9.
    void placeOutputs(const OutputScan& outputs);
    // 10. The new state, and what the device delegate is to hear of the virtual device (if anything).
    struct Verdict {
        DEVICE_STATE state = DEVICE_STATE::DISCONNECTED;
        std::optional<bool> virtualNotice;
    };
    Verdict decideState(bool virtualPresent, bool isMeeting, const Picture& picture);
    // 11. The virtual device is shown during a meeting only.
    void showVirtualDevice(bool meeting);

private:
    // The first check removes what an earlier run left behind.
    bool mLeftoverAggregatesCleared = false;
};
