/*
 * Builds mono linear PCM stream formats, prints them and changes their channel layout. Both
 * factories go through linearMono, which derives the packet, frame and bit fields from one bit
 * depth; ChangeNumberChannels later rewrites the size fields and the interleaving flag together.
 */
#include <cstdio>

#include "AudioCore/CAPlayThroughHost.h"

namespace {

// One channel of packed linear PCM.
CAStreamBasicDescription linearMono(double sampleRate, std::uint32_t flags, std::uint32_t bits) {
    CAStreamBasicDescription f;
    f.mSampleRate = sampleRate;
    f.mFormatID = CAStreamBasicDescription::kAudioFormatLinearPCM;
    f.mFormatFlags = flags | CAStreamBasicDescription::kAudioFormatFlagIsPacked;
    // One frame per packet and one channel, so both sizes equal one sample: 32 bits give 4 bytes,
    // 16 bits give 2.
    f.mBytesPerPacket = f.mBytesPerFrame = bits / 8;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = 1;
    f.mBitsPerChannel = bits;
    return f;
}

}  // namespace

CAStreamBasicDescription CAStreamBasicDescription::floatMono(double sampleRate) {
    return linearMono(sampleRate, kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved, 32);
}

CAStreamBasicDescription CAStreamBasicDescription::int16Mono(double sampleRate) {
    return linearMono(sampleRate, kAudioFormatFlagIsSignedInteger, 16);
}

std::string CAStreamBasicDescription::description() const {
    char text[96];
    std::snprintf(text, sizeof text, "%.0f Hz, %u ch, %u-bit %s%s", mSampleRate, mChannelsPerFrame, mBitsPerChannel,
                  IsFloat() ? "float" : "int", IsPCM() ? "" : " (not linear PCM)");
    return text;
}

void CAStreamBasicDescription::ChangeNumberChannels(std::uint32_t n, bool interleaved) {
    // A non-interleaved frame size covers a single channel and is divided by 1; an interleaved
    // stereo frame of 8 bytes gives 8 / 2 = 4 bytes a sample.
    const std::uint32_t interleavedChannels = IsInterleaved() ? mChannelsPerFrame : 1;
    std::uint32_t wordSize = interleavedChannels == 0 ? 0 : mBytesPerFrame / interleavedChannels;
    // Without a usable frame size the bit depth decides, rounded up to whole bytes: 20 bits give
    // (20 + 7) / 8 = 3.
    if (wordSize == 0) wordSize = (mBitsPerChannel + 7) / 8;
    mChannelsPerFrame = n;
    mFramesPerPacket = 1;
    if (interleaved) {
        mBytesPerPacket = mBytesPerFrame = n * wordSize;
        mFormatFlags &= ~kAudioFormatFlagIsNonInterleaved;
    } else {
        mBytesPerPacket = mBytesPerFrame = wordSize;
        mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    }
}
