/*
 * Converts between PCM byte counts and milliseconds, and interleaves two mono streams. The
 * sample-format overloads first reduce rate, bits and channels to bytes per second, and the
 * duration functions answer 0 when that figure is 0. Both mergeData forms end in mergeInto, which
 * relies on a buffer sized by mergedSize, so the rounding in those two must stay the same.
 */
#include "NvAudioDeviceKit/AudioUtils.h"

#include <algorithm>
#include <cstring>

std::int64_t AudioUtils::calDataByDuration(std::int64_t durationMs, std::int64_t frequency, std::int64_t channel,
                                           std::int64_t bitPer) {
    const std::int64_t perSecond = frequency * bitPer * channel / 8;
    // Multiplying before dividing keeps the fraction until the end. The result may split a sample:
    // 150 ms of 16-bit mono at 11025 Hz is 150 * 22050 / 1000 = 3307 bytes.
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

std::size_t AudioUtils::mergedSize(std::size_t aLen, std::size_t bLen) {
    // Four bytes per pair of samples; a trailing half sample takes a whole one.
    return (std::max(aLen, bLen) + 1) / 2 * 4;
}

AudioUtils::Bytes AudioUtils::mergeData(const std::uint8_t* a, std::size_t aLen, const std::uint8_t* b,
                                        std::size_t bLen) {
    Bytes out(mergedSize(aLen, bLen));
    mergeInto(out.data(), a, aLen, b, bLen);
    return out;
}

void AudioUtils::mergeInto(std::uint8_t* out, const std::uint8_t* a, std::size_t aLen, const std::uint8_t* b,
                           std::size_t bLen) {
    const std::size_t pairs = (std::max(aLen, bLen) + 1) / 2;
    std::size_t i = 0;
    // Whole samples on both sides: straight interleaving.
    if (a && b) {
        // With a null side this loop is skipped and i stays 0, so the loop below builds the whole
        // output.
        const std::size_t both = std::min(aLen, bLen) / 2;
        for (; i < both; ++i) {
            std::memcpy(out + 4 * i, a + 2 * i, 2);
            std::memcpy(out + 4 * i + 2, b + 2 * i, 2);
        }
    }
    // The rest: whatever each side still has (whole samples, or a trailing half one), else silence.
    for (; i < pairs; ++i) {
        std::uint8_t* o = out + 4 * i;
        std::memset(o, 0, 4);
        const std::size_t at = 2 * i;
        // With aLen 3 and i 1, one byte is left: it becomes the low byte of the sample and the
        // high byte stays zero.
        if (a && at < aLen) std::memcpy(o, a + at, std::min<std::size_t>(2, aLen - at));
        if (b && at < bLen) std::memcpy(o + 2, b + at, std::min<std::size_t>(2, bLen - at));
    }
}
