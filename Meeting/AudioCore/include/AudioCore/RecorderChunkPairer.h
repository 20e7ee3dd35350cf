#pragma once
// The dual-source recorder's two chunk lists: converted 16 kHz 16-bit mono PCM of the microphone
// (device side) and of the system sound (virtual side) goes in; merged 2-channel chunks of 6,400
// bytes (100 ms, device sample first) come out.
//
// Complete pairs leave first. A side that runs ahead of the other by more than one chunk sends its
// next chunk with whatever the other side holds, padded with silence; a lead of up to one chunk
// waits. A side that is not enabled counts as silent and keeps nothing.
//
// Not thread-safe: the recorder uses it on its serial queue only. The mute flags may be set from
// any thread and take effect from the next chunk.
//
// Each list keeps a read position, so a chunk leaves without moving the bytes behind it. A chunk is
// handed out as its two sides, read in place (RecorderChunk); its merged form is built, when asked
// for, in one buffer that every chunk reuses. Once the lists have grown to their working size,
// nothing is allocated per chunk.
#include "AudioCore/AudioCoreExport.h"
#include <atomic>
#include <cstddef>
#include <functional>

#include "AudioCore/RecorderChunk.h"
#include "NvAudioDeviceKit/AudioUtils.h"

enum class RecorderSide { DEVICE, VIRTUAL };

class MEETINGAUDIOCORE_EXPORT RecorderChunkPairer {
public:
    using Bytes = AudioUtils::Bytes;
    // The chunk is valid during the call only; a handler that keeps it copies it. A handler may
    // take it as const Bytes& (the merged form).
    using ChunkHandler = std::function<void(const RecorderChunk& chunk)>;
    static constexpr std::size_t BUFFER_SIZE = 3200;  // bytes per side and chunk: 1,600 samples

    RecorderChunkPairer();

    // Which sides are recorded; a side that is not enabled loses what it holds.
    void setEnabled(bool device, bool virtualSide);
    bool isEnabled(RecorderSide side) const { return side == RecorderSide::DEVICE ? mDeviceEnabled : mVirtualEnabled; }

    // Appends a side's converted bytes (dropped for a side that is not enabled) and sends every
    // chunk that is due to the handler, in order.
    void append(RecorderSide side, const Bytes& data, const ChunkHandler& handler);
    void append(RecorderSide side, const std::uint8_t* data, std::size_t length, const ChunkHandler& handler);
    void checkNeedUpload(const ChunkHandler& handler);
    // Empties both lists.
    void resetData();

    std::size_t length(RecorderSide side) const { return list(side).size(); }

    std::atomic<bool> isSoftInMute{false};
    std::atomic<bool> isSoftOutMute{false};

private:
    // Pending bytes of one side: those from the read position to the end.
    struct List {
        std::size_t size() const { return bytes.size() - read; }
        const std::uint8_t* data() const { return bytes.data() + read; }
        void append(const std::uint8_t* p, std::size_t n);
        void consume(std::size_t n);
        void clear();

        Bytes bytes;
        std::size_t read = 0;
    };

    const List& list(RecorderSide side) const { return side == RecorderSide::DEVICE ? mDeviceDataList : mVirtualDataList; }
    void processData(std::size_t deviceLength, std::size_t virtualLength, const ChunkHandler& handler);

    bool mDeviceEnabled = true;
    bool mVirtualEnabled = true;
    List mDeviceDataList;
    List mVirtualDataList;
    Bytes mMerged;  // the merged form of the chunk being handed out, when asked for
};
