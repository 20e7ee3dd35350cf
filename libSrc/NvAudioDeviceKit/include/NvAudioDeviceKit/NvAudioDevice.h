#pragma once
// One audio device of the sound server (an output or an input), and the class operations over all of
// them: listing, the default devices and aggregate output devices (one output made of several, all
// playing the same sound).
//
// Every operation is synchronous and asks the sound server afresh: it blocks the calling thread for a
// round trip (see NvPlatformAudio/AudioSystem.h) and must not be called from a capture callback.
// Wrappers are cheap: every listing makes new ones. Nothing is locked; the class keeps no state.
//
// Direction arguments: 1 means output, any other value input (channelsByStreamForDirection alone
// treats any non-zero value as output).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "NvAudioDeviceKit/NvAudioDeviceKitExport.h"

class NvAudioDevice;
using NvAudioDeviceRef = std::shared_ptr<NvAudioDevice>;
using NvAudioDeviceList = std::vector<NvAudioDeviceRef>;

// Which default device _defaultDevice reads.
enum class NvAudioDefaultSelector : std::uint32_t {
    DefaultOutputDevice = 1,
    DefaultInputDevice = 2,
    DefaultSystemOutputDevice = 3,  // the server has one default output: the same as DefaultOutputDevice
};

class NVAUDIODEVICEKIT_EXPORT NvAudioDevice {
public:
    explicit NvAudioDevice(std::uint32_t deviceID);
    NvAudioDevice() = delete;
    ~NvAudioDevice();
    NvAudioDevice(const NvAudioDevice&) = delete;
    NvAudioDevice& operator=(const NvAudioDevice&) = delete;

    // ---- class operations ----
    // Every output and input, ordered by _compare; nullopt without a sound server.
    static std::optional<NvAudioDeviceList> allDevices();
    // Both give every device of allDevices (no filtering by direction); empty without a server.
    static NvAudioDeviceList inputDevices();
    static NvAudioDeviceList outputDevices();
    static NvAudioDeviceList devicesWithName(const std::string& name, std::int32_t direction);
    static NvAudioDeviceRef deviceWithID(std::uint32_t deviceID);
    static NvAudioDeviceRef _defaultDevice(NvAudioDefaultSelector selector);
    static NvAudioDeviceRef defaultSystemOutputDevice();
    static void switchOutputDevice(const NvAudioDeviceRef& device);
    static void switchInputDevice(const NvAudioDeviceRef& device);

    // Aggregates. Only output aggregates exist on the sound server: an input aggregate is refused
    // (nullptr). Clock drift compensation and the master clock are the server's own business (it
    // resamples every member); the steps below report success and change nothing. A creation that
    // fails leaves no aggregate behind.
    static NvAudioDeviceRef aggregateInputDevice(const std::string& name, const NvAudioDeviceList& sublist,
                                                 bool driftCompensate);
    static NvAudioDeviceRef aggregateOutputDevice(const std::string& name, const NvAudioDeviceList& sublist,
                                                  bool driftCompensate);
    static NvAudioDeviceRef aggregateDevice(const std::string& name, bool inputAggregate,
                                            const NvAudioDeviceList& sublist, bool driftCompensate);
    // 0 on success, else a negative status. An absent or empty list is refused: an aggregate always
    // plays into at least one output.
    static std::int32_t changeAggregateSubList(const NvAudioDeviceRef& aggregate,
                                               const std::optional<NvAudioDeviceList>& sublist, bool driftCompensate);
    // -1 for nullptr (nothing logged).
    static std::int32_t destoryAggregateDevice(const NvAudioDeviceRef& aggregate);
    static std::int32_t driftCompensate(std::uint32_t aggregateID, const std::vector<std::int64_t>& subList);
    static std::int32_t driftCompensate(std::uint32_t aggregateID, const std::vector<std::int64_t>& subList,
                                        std::int64_t retry);
    static std::int32_t setupMasterClock(std::uint32_t aggregateID, std::uint32_t masterDeviceID);
    // The member UIDs in their order; empty when the device is no aggregate.
    static std::vector<std::string> subDevices(const NvAudioDeviceRef& aggregate);
    static void printLog(const std::string& text);
    // "com.nuvoro.aggregatedevice.<number>", the number from a generator seeded anew in every run.
    static std::string makeAggregateUID();

    // ---- instance operations ----
    std::uint32_t deviceID() const { return mDeviceID; }
    std::optional<std::string> deviceUID() const;
    std::optional<std::string> deviceName() const;
    // "<name (id)>"
    std::string description() const;
    // By name, then UID; a wrapper without a name sorts after the other. -1, 0 or 1.
    int _compare(const NvAudioDevice& other) const;

    // Data sources are the device's ports (speaker, headphones, line in, ...), named by description.
    std::optional<std::string> dataSourceForDirection(std::int32_t direction) const;
    std::vector<std::string> dataSourcesForDirection(std::int32_t direction) const;
    bool canSetDataSourceForDirection(std::int32_t direction) const;
    void setDataSource(const std::optional<std::string>& source, std::int32_t direction);

    // The sound server has no clock sources: none, an absent list, nothing set.
    std::optional<std::string> clockSourceForChannel(std::uint32_t channel, std::int32_t direction) const;
    std::optional<std::vector<std::string>> clockSourcesForChannel(std::uint32_t channel, std::int32_t direction) const;
    void setClockSource(const std::optional<std::string>& source, std::uint32_t channel, std::int32_t direction);

    // The server sizes device buffers itself: the buffer sizes read 0 and cannot be set.
    std::uint32_t deviceBufferSizeInFrames() const;
    void setDeviceBufferSizeInFrames(std::uint32_t frames);
    std::uint32_t deviceMaxVariableBufferSizeInFrames() const;
    std::uint32_t deviceMinBufferSizeInFrames() const;
    std::uint32_t deviceMaxBufferSizeInFrames() const;
    // The device's latency in frames at its rate (0 for the other direction or a vanished device).
    std::uint32_t deviceLatencyFramesForDirection(std::int32_t direction) const;
    // No counterpart: 0.
    std::uint32_t deviceSafetyOffsetFramesForDirection(std::int32_t direction) const;
    // One stream per device: its channel count when the direction is the device's, else nothing.
    std::vector<std::uint32_t> channelsByStreamForDirection(std::int32_t direction) const;
    std::uint32_t channelsForDirection(std::int32_t direction) const;

private:
    // A wrapper of a listed device, whose UID is known already.
    static NvAudioDeviceRef wrapListed(std::uint32_t deviceID, const std::string& uid);

    std::uint32_t mDeviceID;
    // The UID as last read, for the release rule (no server round trip when a wrapper goes away).
    mutable std::optional<std::string> mKnownUID;
};

// A data source id (the port's position) to its name; nullopt when the device has no such port.
// channel is not used.
NVAUDIODEVICEKIT_EXPORT std::optional<std::string> DataSourceNameForID(std::uint32_t deviceID, std::int32_t direction, std::uint32_t channel,
                                               std::uint32_t sourceID);
// The server has no clock sources: always nullopt.
NVAUDIODEVICEKIT_EXPORT std::optional<std::string> ClockSourceNameForID(std::uint32_t deviceID, std::int32_t direction, std::uint32_t channel,
                                                std::uint32_t sourceID);
