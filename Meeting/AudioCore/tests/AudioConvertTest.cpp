#include <gtest/gtest.h>

#include "AudioCore/AudioConvert.h"
#include "AudioTestUtil.h"

using namespace audiotest;

namespace {

const CAStreamBasicDescription kTarget = CAStreamBasicDescription::int16Mono(16000);
// Uneven buffer sizes, including a single frame and sizes that are no multiple of the rate ratio.
const std::vector<std::uint32_t> kBufferSizes{441, 512, 1, 4096, 937, 13, 2048, 160, 3000, 7};

// Converts the whole signal in buffers of the sizes above, in turn, and flushes at the end.
Bytes convertUneven(AudioConvert& c, const std::vector<float>& in, double rate, bool flush = true) {
    const auto origin = CAStreamBasicDescription::floatMono(rate);
    Bytes out;
    std::size_t at = 0;
    for (std::size_t k = 0; at < in.size(); ++k) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBufferSizes[k % kBufferSizes.size()], in.size() - at));
        Bytes part = c.audioConvert(in.data() + at, n, origin, kTarget);
        out.insert(out.end(), part.begin(), part.end());
        at += n;
    }
    if (flush) {
        Bytes tail = c.flush();
        out.insert(out.end(), tail.begin(), tail.end());
    }
    return out;
}

class ResampleTest : public testing::TestWithParam<double> {};

// 60 s of a 1 kHz tone in uneven buffers: 960,000 samples out, the tone at 1 kHz with a steady
// amplitude, and a phase that never jumps (a dropped, repeated or stale sample would shift it by
// 22.5 degrees).
TEST_P(ResampleTest, UnevenBuffersKeepEveryFrame) {
    const double rate = GetParam();
    AudioConvert c;
    const auto out = toSamples(convertUneven(c, tone(rate, 60, 1000, 0.5f), rate));
    EXPECT_NEAR(static_cast<double>(out.size()), 960000.0, 2.0);

    EXPECT_EQ(peakFrequency(out, 16000, 16000, 16000), 1000.0);
    constexpr std::size_t W = 1600;  // 100 ms: a whole number of periods
    const Fit first = fitSine(out, W, W, 16000, 1000);
    EXPECT_NEAR(first.amplitude, 0.5 * 32768, 0.01 * 32768);
    double worstPhase = 0, worstAmplitude = 0;
    for (std::size_t w = 1; (w + 2) * W <= out.size(); ++w) {
        const Fit f = fitSine(out, w * W, W, 16000, 1000);
        worstPhase = std::max(worstPhase, angleDegrees(f.phase, first.phase));
        worstAmplitude = std::max(worstAmplitude, std::abs(f.amplitude - first.amplitude));
    }
    EXPECT_LT(worstPhase, 1.0);
    EXPECT_LT(worstAmplitude, 0.005 * 32768);
    // The output keeps the input's timing: the tone starts at phase 0.
    EXPECT_LT(angleDegrees(first.phase, 0), 2.0);
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, ResampleTest, testing::Values(44100.0, 48000.0));

// Without the final flush only the filter's look-ahead is still held back.
TEST(AudioConvertTest, HoldsBackOnlyTheFilterLookAhead) {
    AudioConvert c;
    const auto out = convertUneven(c, tone(48000, 1, 1000, 0.5f), 48000, false);
    EXPECT_LE(out.size() / 2, 16000u);
    EXPECT_GE(out.size() / 2, 16000u - 64);
}

// At the target rate the samples only change type, one for one, rounded and clipped.
TEST(AudioConvertTest, SameRatePassesSamplesThrough) {
    AudioConvert c;
    const std::vector<float> in{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -1.5f, 1.0f / 32768, std::nanf("")};
    const auto out = toSamples(c.audioConvert(in.data(), static_cast<std::uint32_t>(in.size()),
                                              CAStreamBasicDescription::floatMono(16000), kTarget));
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 16384, -16384, 32767, -32768, 32767, -32768, 1, 0}));
    EXPECT_TRUE(c.flush().empty());
}

TEST(AudioConvertTest, UnusableInputGivesNothing) {
    AudioConvert c;
    const std::vector<float> in(512, 0.25f);
    EXPECT_TRUE(c.audioConvert(in.data(), 512, CAStreamBasicDescription::floatMono(0), kTarget).empty());
    EXPECT_TRUE(c.audioConvert(in.data(), 512, CAStreamBasicDescription::floatMono(48000),
                               CAStreamBasicDescription::int16Mono(-1)).empty());
    EXPECT_TRUE(c.audioConvert(nullptr, 512, CAStreamBasicDescription::floatMono(48000), kTarget).empty());
    EXPECT_TRUE(c.audioConvert(in.data(), 0, CAStreamBasicDescription::floatMono(48000), kTarget).empty());
    // Still usable afterwards.
    EXPECT_FALSE(c.audioConvert(in.data(), 512, CAStreamBasicDescription::floatMono(48000), kTarget).empty());
}

}  // namespace
