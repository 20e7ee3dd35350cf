#include "AudioCore/RecorderChunkPairer.h"

#include <algorithm>

RecorderChunkPairer::RecorderChunkPairer() : mSilence(BUFFER_SIZE, 0) {}

void RecorderChunkPairer::setEnabled(bool device, bool virtualSide) {
    mDeviceEnabled = device;
    mVirtualEnabled = virtualSide;
    if (!mDeviceEnabled) mDeviceDataList.clear();
    if (!mVirtualEnabled) mVirtualDataList.clear();
}

void RecorderChunkPairer::append(RecorderSide side, const Bytes& data, const ChunkHandler& handler) {
    if (!isEnabled(side)) return;
    Bytes& l = side == RecorderSide::DEVICE ? mDeviceDataList : mVirtualDataList;
    l.insert(l.end(), data.begin(), data.end());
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
    if (mDeviceEnabled) device = isSoftInMute ? mSilence.data() : mDeviceDataList.data();
    else deviceLength = 0;
    if (mVirtualEnabled) virt = isSoftOutMute ? mSilence.data() : mVirtualDataList.data();
    else virtualLength = 0;

    Bytes merged = AudioUtils::mergeData(device, deviceLength, virt, virtualLength);
    mDeviceDataList.erase(mDeviceDataList.begin(), mDeviceDataList.begin() + static_cast<std::ptrdiff_t>(deviceLength));
    mVirtualDataList.erase(mVirtualDataList.begin(),
                           mVirtualDataList.begin() + static_cast<std::ptrdiff_t>(virtualLength));
    if (handler) handler(std::move(merged));
}

void RecorderChunkPairer::resetData() {
    mDeviceDataList.clear();
    mVirtualDataList.clear();
}
