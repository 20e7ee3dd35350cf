#include "NvAudioDeviceKit/AudioUtils.h"

#include <algorithm>
#include <cstring>

std::int64_t AudioUtils::calDataByDuration(std::int64_t durationMs, std::int64_t frequency, std::int64_t channel,
                                           std::int64_t bitPer) {
    const std::int64_t perSecond = frequency * bitPer * channel / 8;
    return durationMs * perSecond / 1000;
}

std::uint64_t AudioUtils::calDurationByData(const Bytes* data, std::int64_t frequency, std::int64_t channel,
                                            std::int64_t bitPer) {
    const std::int64_t perSecond = frequency * bitPer * channel / 8;
    return calDurationByData(data, static_cast<std::uint64_t>(perSecond));
}

std::uint64_t AudioUtils::calDurationByData(const Bytes* data, std::uint64_t dataCountPerSecound) {
    const std::uint64_t len = data ? data->size() : 0;
    if (dataCountPerSecound == 0) return 0;
    return len * 1000 / dataCountPerSecound;
}

std::int64_t AudioUtils::calDurationByDataSize(std::int64_t size, std::int64_t dataCountPerSecound) {
    if (dataCountPerSecound == 0) return 0;
    return size * 1000 / dataCountPerSecound;
}

AudioUtils::Bytes AudioUtils::mergeData(const Bytes* byteA, const Bytes* byteB) {
    return mergeData(byteA ? byteA->data() : nullptr, byteA ? byteA->size() : 0, byteB ? byteB->data() : nullptr,
                     byteB ? byteB->size() : 0);
}

AudioUtils::Bytes AudioUtils::mergeData(const std::uint8_t* a, std::size_t aLen, const std::uint8_t* b,
                                        std::size_t bLen) {
    const std::size_t longest = std::max(aLen, bLen);
    // Four bytes per pair of samples; a trailing half sample takes a whole one.
    Bytes out((longest + 1) / 2 * 4, 0);
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < longest; i += 2) {
        // Whole samples only; a trailing half sample is copied as far as it goes.
        if (i < aLen) std::memcpy(o, a + i, std::min<std::size_t>(2, aLen - i));
        if (i < bLen) std::memcpy(o + 2, b + i, std::min<std::size_t>(2, bLen - i));
        o += 4;
    }
    return out;
}
