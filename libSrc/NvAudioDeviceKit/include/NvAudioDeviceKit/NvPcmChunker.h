#pragma once
// Cuts captured PCM into buffers of one fixed size, in order. Every byte is copied once, from the
// sound server's memory into a buffer; a filled buffer then only moves. A buffer given back after
// use keeps its storage and is filled again, so a recording whose buffers come back allocates
// nothing once it runs.
//
// Not thread-safe: its owner guards it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "NvAudioDeviceKit/NvAudioDeviceKitExport.h"

class NVAUDIODEVICEKIT_EXPORT NvPcmChunker {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Buffers kept for reuse at most (what a slow consumer leaves beyond that is freed).
    static constexpr std::size_t MAX_SPARE = 8;

    explicit NvPcmChunker(std::size_t bufferSize);

    // Appends the bytes; true when at least one buffer became full.
    bool push(const std::uint8_t* data, std::size_t size);
    // The partly filled buffer, if any, becomes the last full one.
    void flushPartial();
    // The oldest full buffer; nullopt when none waits.
    std::optional<Bytes> take();
    // A buffer its consumer is done with (emptied or moved-from ones included).
    void giveBack(Bytes&& buffer);
    // Drops the full and the partly filled buffers (their storage is kept for reuse).
    void clear();

    std::size_t bufferSize() const { return mBufferSize; }
    std::size_t waiting() const { return mFull.size(); }

private:
    Bytes spareOrNew();

    std::size_t mBufferSize;
    Bytes mFilling;
    std::vector<Bytes> mFull;  // oldest first; a few at most while the consumer keeps up
    std::vector<Bytes> mSpare;
};
