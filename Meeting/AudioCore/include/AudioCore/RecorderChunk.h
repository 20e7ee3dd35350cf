#pragma once
// One 100 ms chunk of the dual-source recorder, as the two sides' converted 16-bit mono bytes it is
// made of (device side first in the merged chunk). A side without audio for this chunk (muted, not
// enabled, or short at the end of a run) is silent where it has no bytes.
//
// A consumer takes the chunk in the form it needs, each in one pass over the sides: the 2-channel
// interleaved chunk written into a buffer of its own (mergeInto), the MP3 encoder's mono mix read
// straight from the sides, or the merged bytes as one buffer (the conversion to Bytes, built once
// per chunk in the pairer's reused buffer, and only when asked for).
//
// Valid during the callback that hands it out only.
#include <cstddef>
#include <cstdint>

#include "AudioCore/AudioCoreExport.h"
#include "NvAudioDeviceKit/AudioUtils.h"

class MEETINGAUDIOCORE_EXPORT RecorderChunk {
public:
    using Bytes = AudioUtils::Bytes;

    // device / virtualSide: that side's bytes, or null for a silent side (its length then only
    // counts towards the chunk's size). merged: the buffer the merged form is built in.
    RecorderChunk(const std::uint8_t* device, std::size_t deviceLength, const std::uint8_t* virtualSide,
                  std::size_t virtualLength, Bytes& merged)
        : device(device),
          deviceLength(deviceLength),
          virtualSide(virtualSide),
          virtualLength(virtualLength),
          mMerged(merged) {}

    // The merged chunk's length in bytes: four per pair of samples.
    std::size_t size() const { return AudioUtils::mergedSize(deviceLength, virtualLength); }
    // Writes the merged chunk (size() bytes) to out.
    void mergeInto(std::uint8_t* out) const;
    // The merged chunk as one buffer, valid during the callback.
    const Bytes& bytes() const;
    operator const Bytes&() const { return bytes(); }  // NOLINT: chunk consumers that take bytes

    const std::uint8_t* const device;
    const std::size_t deviceLength;
    const std::uint8_t* const virtualSide;
    const std::size_t virtualLength;

private:
    Bytes& mMerged;
    mutable bool mBuilt = false;
};
