#pragma once
// One input of the dual-source recorder.
#include "AudioCore/AudioCoreExport.h"
#include <cstdint>
#include <string>

class MEETINGAUDIOCORE_EXPORT AudioDeviceInfo {
public:
    AudioDeviceInfo(std::uint32_t deviceId, std::string deviceName, bool enable = true)
        : deviceId(deviceId), deviceName(std::move(deviceName)), enable(enable) {}

    // "{deviceId = 7, name = Mic, enable = 1}"
    std::string description() const;

    std::uint32_t deviceId = 0;  // 0: the system's default input device
    std::string deviceName;      // for log lines only
    bool enable = true;          // whether this side is recorded
};
