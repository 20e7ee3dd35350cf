#pragma once
// What the input recorder keeps of the device it records: its id, the side (input or output) the
// properties are read on, the safety offset, the buffer size in frames and the stream format.
#include "AudioCore/AudioCoreExport.h"
#include <cstddef>
#include <cstdint>
#include <string>

#include "AudioCore/CAPlayThroughHost.h"

struct MEETINGAUDIOCORE_EXPORT PlayThroughDevice {
    std::uint32_t deviceId = 0;
    bool isInput = true;
    std::uint32_t safetyOffsetFrames = 0;
    std::uint32_t bufferSizeFrames = 0;
    CAStreamBasicDescription streamFormat;

    // Stores both; with an id other than 0 reads the safety offset, the buffer size and the stream
    // format. A read that fails leaves its field as it was.
    void init(std::uint32_t id, bool input);
    // The sound server sizes device buffers itself: the request changes nothing, and the size is
    // read back.
    void setBufferSize(std::uint32_t frames);
    // The channels of the device's streams on the record's side; 0 when it has none.
    std::uint32_t channelCount() const;
    // Copies the device's name into buffer (at most capacity bytes, always terminated when capacity
    // is not 0) and returns buffer.
    char* name(char* buffer, std::size_t capacity) const;
};
