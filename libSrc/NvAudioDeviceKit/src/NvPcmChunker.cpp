/*
 * Cuts a byte stream into buffers of mBufferSize bytes, queued oldest first: push fills them, take
 * hands them out, and giveBack keeps their storage for reuse. Nothing here locks, so callers must
 * serialise the calls.
 */
#include "NvAudioDeviceKit/NvPcmChunker.h"

#include <algorithm>
#include <utility>

NvPcmChunker::NvPcmChunker(std::size_t bufferSize) : mBufferSize(std::max<std::size_t>(bufferSize, 1)) {}

NvPcmChunker::Bytes NvPcmChunker::spareOrNew() {
    if (!mSpare.empty()) {
        Bytes b = std::move(mSpare.back());
        mSpare.pop_back();
        return b;
    }
    Bytes b;
    b.reserve(mBufferSize);
    return b;
}

bool NvPcmChunker::push(const std::uint8_t* data, std::size_t size) {
    bool filled = false;
    while (size > 0) {
        // A fresh Bytes() has no capacity, so storage is fetched only once bytes arrive.
        if (mFilling.capacity() < mBufferSize) mFilling = spareOrNew();
        // With 12800-byte buffers, 20000 bytes pushed into an empty chunker queue one buffer and
        // leave 7200 filling.
        const std::size_t n = std::min(size, mBufferSize - mFilling.size());
        mFilling.insert(mFilling.end(), data, data + n);
        data += n;
        size -= n;
        if (mFilling.size() == mBufferSize) {
            mFull.push_back(std::move(mFilling));
            mFilling = Bytes();
            filled = true;
        }
    }
    return filled;
}

void NvPcmChunker::flushPartial() {
    if (mFilling.empty()) return;
    mFull.push_back(std::move(mFilling));
    mFilling = Bytes();
}

std::optional<NvPcmChunker::Bytes> NvPcmChunker::take() {
    if (mFull.empty()) return std::nullopt;
    Bytes b = std::move(mFull.front());
    mFull.erase(mFull.begin());
    return b;
}

void NvPcmChunker::giveBack(Bytes&& buffer) {
    // A buffer that lost its storage to a move fails the capacity test, so spares refill without
    // reallocating.
    if (buffer.capacity() < mBufferSize || mSpare.size() >= MAX_SPARE) return;
    buffer.clear();
    mSpare.push_back(std::move(buffer));
}

void NvPcmChunker::clear() {
    for (auto& b : mFull) giveBack(std::move(b));
    mFull.clear();
    giveBack(std::move(mFilling));
    mFilling = Bytes();
}
