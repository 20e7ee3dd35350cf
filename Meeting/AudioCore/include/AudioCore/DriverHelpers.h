#pragma once
// Small helpers beside the virtual device: the output filter, a cross-process notification channel
// on the session bus, a record of one client of the device, gain and decibel conversions and a few
// general utilities.
#include "AudioCore/AudioCoreExport.h"
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "AudioCore/AudioDevice.h"

class MEETINGAUDIOCORE_EXPORT Outputs {
public:
    // The transports an output may have to be offered.
    static const std::vector<TransportType>& supportedTransports();
    // A transport from the supported list, not input-only, and not the server's own stand-in
    // aggregate ("CADefaultDeviceAggregate" in the name).
    static bool isSupported(const AudioDevice& device);
    // Supported and built in, USB or Bluetooth.
    static bool isPreferred(const AudioDevice& device);
    static std::vector<AudioDevice> allowedOutputs();
};

// Notifications named "SimpleXPCNotification" between processes of the same user, as signals on the
// session bus. Signals from a connection of another user are dropped. Received on the main thread.
class MEETINGAUDIOCORE_EXPORT SimpleXPC {
public:
    static constexpr const char* NOTIFICATION_NAME = "SimpleXPCNotification";
    static constexpr const char* OBJECT_PATH = "/com/nuvoro/SimpleXPC";
    static constexpr const char* INTERFACE = "com.nuvoro.SimpleXPC";

    SimpleXPC();
    ~SimpleXPC();
    SimpleXPC(const SimpleXPC&) = delete;
    SimpleXPC& operator=(const SimpleXPC&) = delete;

    // False when the session bus cannot be reached.
    bool start(std::function<void(const std::string&)> handler);
    void stop();
    bool sendNoDataWriter();
    bool sendNoDataReader();
    // Posts the text as the notification's object.
    bool post(const std::string& text);

    struct Shared;

private:
    std::shared_ptr<Shared> mShared;
};

class MEETINGAUDIOCORE_EXPORT EQMClient {
public:
    EQMClient(std::uint32_t clientId, std::int32_t processId, std::optional<std::string> bundleId, float volume);
    // From the device's own client record; the flag is not kept.
    static EQMClient fromRecord(std::uint32_t clientId, std::int32_t processId, bool flag,
                                std::optional<std::string> bundleId);
    // nullopt unless "clientId" is an unsigned 32-bit integer, "processId" a signed 32-bit integer and
    // "volume" a number; "bundleId" is taken when it is a text.
    static std::optional<EQMClient> fromDictionary(const nlohmann::json& dictionary);

    nlohmann::json dictionary() const;
    nlohmann::json nsDictionary() const { return dictionary(); }
    bool isAppClient() const;

    std::uint32_t clientId = 0;
    std::int32_t processId = 0;
    std::optional<std::string> bundleId;
};

struct MEETINGAUDIOCORE_EXPORT VolumeConverter {
    static float gainToDecibels(float gain);
    static float decibelsToGain(float decibels);
    static float gainToPosition(float gain);
    static float positionToGain(float position);
    static float positionToCurveGain(float position);
};

template <class T>
T clamp(const T& value, const T& lower, const T& upper) {
    return std::min(upper, std::max(lower, value));
}

MEETINGAUDIOCORE_EXPORT double mapLinear(double x, double a, double b, double c, double d);
// Runs the action on the main thread after the delay.
MEETINGAUDIOCORE_EXPORT void delay(std::uint32_t milliseconds, std::function<void()> action);
