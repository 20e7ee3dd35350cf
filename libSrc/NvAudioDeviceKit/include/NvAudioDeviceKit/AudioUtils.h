#pragma once
// PCM size and duration arithmetic (64-bit integers, truncating divisions) and the merge of two
// 16-bit mono streams into one 2-channel stream.
#include <cstdint>
#include <vector>
#include "NvAudioDeviceKit/NvAudioDeviceKitExport.h"

class NVAUDIODEVICEKIT_EXPORT AudioUtils {
public:
    using Bytes = std::vector<std::uint8_t>;

    static std::int64_t calDataByDuration(std::int64_t durationMs, std::int64_t frequency, std::int64_t channel,
                                          std::int64_t bitPer);
    static std::uint64_t calDurationByData(const Bytes* data, std::int64_t frequency, std::int64_t channel,
                                           std::int64_t bitPer);
    static std::uint64_t calDurationByData(const Bytes* data, std::uint64_t dataCountPerSecound);
    static std::int64_t calDurationByDataSize(std::int64_t size, std::int64_t dataCountPerSecound);
    // Interleaves sample by sample: a0 b0 a1 b1 …; the shorter input is padded with zero samples.
    static Bytes mergeData(const Bytes* byteA, const Bytes* byteB);
    static Bytes mergeData(const std::uint8_t* a, std::size_t aLen, const std::uint8_t* b, std::size_t bLen);
    // The same into a buffer of mergedSize(aLen, bLen) bytes, every byte of which is written. A null
    // input stands for aLen (or bLen) bytes of silence.
    static void mergeInto(std::uint8_t* out, const std::uint8_t* a, std::size_t aLen, const std::uint8_t* b,
                          std::size_t bLen);
    static std::size_t mergedSize(std::size_t aLen, std::size_t bLen);
};
