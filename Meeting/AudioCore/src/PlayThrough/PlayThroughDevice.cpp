/*
 * Describes one side of an audio device for the recorder: init() stores its latency and stream
 * format, while the channel count and the name are looked up at each call. An unknown device, or
 * an output side asked of a device that is no output, yields no data.
 */
#include "AudioCore/PlayThroughDevice.h"

#include <cstring>
#include <optional>

#include "NvPlatformAudio/AudioSystem.h"

namespace {

// The device as seen from the record's side: a source or (the input side of an output) its monitor
// for input, a sink for output.
std::optional<nvaudio::Device> sideDevice(std::uint32_t id, bool input) {
    if (id == 0) return std::nullopt;
    auto d = nvaudio::AudioSystem::shared().deviceById(id);
    if (!d) return std::nullopt;
    if (!input && !d->isOutput()) return std::nullopt;
    return d;
}

}  // namespace

void PlayThroughDevice::init(std::uint32_t id, bool input) {
    deviceId = id;
    isInput = input;
    if (id == 0) return;
    const auto d = sideDevice(id, input);
    // The id and side are already stored; the other fields keep their former values.
    if (!d) return;
    safetyOffsetFrames = 0;  // the server keeps its own safety margin
    // Turns microseconds into frames: 20000 at 48000 Hz gives 960.
    bufferSizeFrames = static_cast<std::uint32_t>(d->latencyUsec * d->sampleRate / 1000000u);
    CAStreamBasicDescription f = CAStreamBasicDescription::floatMono(d->sampleRate);
    f.mFormatFlags &= ~CAStreamBasicDescription::kAudioFormatFlagIsNonInterleaved;
    f.ChangeNumberChannels(d->channels, true);
    streamFormat = f;
}

// The requested size is ignored; the value is worked out again from the device's present latency.
void PlayThroughDevice::setBufferSize(std::uint32_t) {
    if (const auto d = sideDevice(deviceId, isInput)) {
        bufferSizeFrames = static_cast<std::uint32_t>(d->latencyUsec * d->sampleRate / 1000000u);
    }
}

std::uint32_t PlayThroughDevice::channelCount() const {
    const auto d = sideDevice(deviceId, isInput);
    return d ? d->channels : 0;
}

char* PlayThroughDevice::name(char* buffer, std::size_t capacity) const {
    if (!buffer || capacity == 0) return buffer;
    const auto d = sideDevice(deviceId, isInput);
    const std::string text = d ? d->name : std::string();
    // One byte is kept for the terminator: a capacity of 8 takes at most 7 bytes of the name.
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}
