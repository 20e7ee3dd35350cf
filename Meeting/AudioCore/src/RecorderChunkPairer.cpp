#include "AudioCore/RecorderChunkPairer.h"

#include <algorithm>
#include <cstring>

namespace {
// Consumed bytes are dropped from the front once this many have gathered: the few bytes still
// pending move then, not on every chunk.
constexpr std::size_t COMPACT_AFTER = 4 * RecorderChunkPairer::BUFFER_SIZE;
}  // namespace

void RecorderChunkPairer::List::append(const std::uint8_t* p, std::size_t n) {
    if (read >= COMPACT_AFTER) {
        const std::size_t left = size();
        if (left > 0) std::memmove(bytes.data(), bytes.data() + read, left);
        bytes.resize(left);
        read = 0;
    }
    bytes.insert(bytes.end(), p, p + n);
}

void RecorderChunkPairer::List::consume(std::size_t n) {
    read += n;
    if (read >= bytes.size()) clear();
}

void RecorderChunkPairer::List::clear() {
    bytes.clear();
    read = 0;
}

void RecorderChunk::mergeInto(std::uint8_t* out) const {
    AudioUtils::mergeInto(out, device, deviceLength, virtualSide, virtualLength);
}

const RecorderChunk::Bytes& RecorderChunk::bytes() const {
    if (!mBuilt) {
        // Same size chunk after chunk: the buffer is sized once and every byte is written each time.
        mMerged.resize(size());
        mergeInto(mMerged.data());
        mBuilt = true;
    }
    return mMerged;
}

RecorderChunkPairer::RecorderChunkPairer() = default;

void RecorderChunkPairer::setEnabled(bool device, bool virtualSide) {
    mDeviceEnabled = device;
    mVirtualEnabled = virtualSide;
    if (!mDeviceEnabled) mDeviceDataList.clear();
    if (!mVirtualEnabled) mVirtualDataList.clear();
}

void RecorderChunkPairer::append(RecorderSide side, const Bytes& data, const ChunkHandler& handler) {
    append(side, data.data(), data.size(), handler);
}

void RecorderChunkPairer::append(RecorderSide side, const std::uint8_t* data, std::size_t length,
                                 const ChunkHandler& handler) {
    if (!isEnabled(side)) return;
    if (data && length > 0) (side == RecorderSide::DEVICE ? mDeviceDataList : mVirtualDataList).append(data, length);
    checkNeedUpload(handler);
}

void RecorderChunkPairer::checkNeedUpload(const ChunkHandler& handler) {
    constexpr std::size_t S = BUFFER_SIZE;
    // Only enabled sides hold bytes, so every round below takes a whole chunk from at least one
    // side and the loops end.
    while (mDeviceDataList.size() >= S && mVirtualDataList.size() >= S) processData(S, S, handler);
    for (;;) {
        const std::size_t d = mDeviceDataList.size();
        const std::size_t v = mVirtualDataList.size();
        if ((d > v ? d - v : v - d) <= S) break;
        processData(std::min(d, S), std::min(v, S), handler);
    }
}

void RecorderChunkPairer::processData(std::size_t deviceLength, std::size_t virtualLength, const ChunkHandler& handler) {
    const std::uint8_t* device = nullptr;
    const std::uint8_t* virt = nullptr;
    if (!mDeviceEnabled) deviceLength = 0;
    else if (!isSoftInMute) device = mDeviceDataList.data();
    if (!mVirtualEnabled) virtualLength = 0;
    else if (!isSoftOutMute) virt = mVirtualDataList.data();

    if (handler) handler(RecorderChunk(device, deviceLength, virt, virtualLength, mMerged));
    mDeviceDataList.consume(deviceLength);
    mVirtualDataList.consume(virtualLength);
}

void RecorderChunkPairer::resetData() {
    mDeviceDataList.clear();
    mVirtualDataList.clear();
}
