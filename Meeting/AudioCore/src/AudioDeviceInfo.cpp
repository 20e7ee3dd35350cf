/*
 * Renders a device record as one line of text, with enable written as 1 or 0.
 */
#include "AudioCore/AudioDeviceInfo.h"

std::string AudioDeviceInfo::description() const {
    return "{deviceId = " + std::to_string(deviceId) + ", name = " + deviceName + ", enable = " + (enable ? "1" : "0") +
           "}";
}
