#pragma once
// Aggregate output devices: one output of the sound server that plays into several (a combine sink),
// used to send the computer's sound to the speaker and the virtual device at once. Every operation
// is synchronous and blocks the caller (fixed 0.1 s waits after each change, so the server settles):
// call from a work queue, never from the main thread.
#include "AudioCore/AudioCoreExport.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A device reference: the device's id (0: none) and, when known, its UID (the sink's name).
class MEETINGAUDIOCORE_EXPORT CAudioDeviceID {
public:
    explicit CAudioDeviceID(std::uint32_t deviceID) : deviceID(deviceID) {}
    CAudioDeviceID(std::uint32_t deviceID, std::optional<std::string> deviceUID)
        : deviceID(deviceID), deviceUID(std::move(deviceUID)) {}
    // "{deviceID:7, UID: speaker}"; an absent UID reads "(null)".
    std::string description() const;

    std::uint32_t deviceID = 0;
    std::optional<std::string> deviceUID;
};
using CAudioDeviceIDRef = std::shared_ptr<CAudioDeviceID>;

class MEETINGAUDIOCORE_EXPORT NvAggregateAudioDevice {
public:
    NvAggregateAudioDevice() = delete;

    // The sound server makes output aggregates only: an input aggregate is refused (nullptr).
    static CAudioDeviceIDRef aggregateInputDevice(const std::string& name, const std::vector<CAudioDeviceIDRef>& sublist,
                                                  bool driftCompensate);
    static CAudioDeviceIDRef aggregateOutputDevice(const std::string& name, const std::vector<CAudioDeviceIDRef>& sublist,
                                                   bool driftCompensate);
    // Makes the aggregate with the members' UIDs (empty and absent ones left out) in the list's order.
    // nullptr when it cannot be made; a half-made aggregate is removed. The result carries the id only.
    static CAudioDeviceIDRef aggregateDevice(const std::string& name, bool inputAggregate,
                                             const std::vector<CAudioDeviceIDRef>& sublist, bool driftCompensate);
    // Replaces the members (null entries and those without a UID left out). 0 when the aggregate now
    // plays into exactly those members and, with driftCompensate and more than one entry, drift
    // compensation and the clock master (the last entry) took; else the first failing step's status.
    static std::int32_t changeAggregateSubList(const CAudioDeviceIDRef& aggregate,
                                               const std::optional<std::vector<CAudioDeviceIDRef>>& sublist,
                                               bool driftCompensate);
    // Drift compensation of the members at the given positions. The server resamples every member to
    // the aggregate's clock, so there is nothing to switch on; it fails when the id is no aggregate or
    // the aggregate has no members after five looks 0.2 s apart.
    static std::int32_t driftCompensate(std::uint32_t aggregateID, const std::vector<std::int64_t>& subList);
    static std::int32_t driftCompensate(std::uint32_t aggregateID, const std::vector<std::int64_t>& subList,
                                        std::int64_t retry);
    // Fails when the master's UID cannot be read or the master is no member of the aggregate.
    static std::int32_t setupMasterClock(std::uint32_t aggregateID, std::uint32_t masterDeviceID);
    // -1 for nullptr (nothing logged).
    static std::int32_t destoryAggregateDevice(const CAudioDeviceIDRef& aggregate);
    // The members' UIDs in their order; empty when the device is no aggregate.
    static std::vector<std::string> subDevices(const CAudioDeviceIDRef& aggregate);
    static void printLog(const std::string& text);
};

// The system's default devices, as the page selects them.
class MEETINGAUDIOCORE_EXPORT AudioHardwareUtil {
public:
    AudioHardwareUtil() = delete;
    static void setOutputDeviceByID(std::uint32_t deviceID);
    static void setInputDeviceByID(std::uint32_t deviceID);
};
