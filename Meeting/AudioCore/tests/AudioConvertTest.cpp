#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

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

// The speech band up to 7 kHz passes at full level; a tone above the target's 8 kHz limit is
// removed before it can fold back into the band (9 kHz would land on 7 kHz).
struct BandCase {
    double rate;
    double inputHz;
    double measuredHz;
    double minDb, maxDb;  // level at measuredHz relative to the input tone
};

class BandTest : public testing::TestWithParam<BandCase> {};

TEST_P(BandTest, KeepsSpeechBandAndRejectsAliases) {
    const BandCase& bc = GetParam();
    constexpr float AMPLITUDE = 0.9f;
    AudioConvert c;
    const auto out = toSamples(convertUneven(c, tone(bc.rate, 3, bc.inputHz, AMPLITUDE), bc.rate));
    // A second of steady state, away from both ends.
    const Fit f = fitSine(out, 16000, 16000, 16000, bc.measuredHz);
    const double db = 20 * std::log10(std::max(f.amplitude, 1e-9) / (AMPLITUDE * 32768.0));
    EXPECT_GE(db, bc.minDb) << bc.rate << " Hz, tone " << bc.inputHz;
    EXPECT_LE(db, bc.maxDb) << bc.rate << " Hz, tone " << bc.inputHz;
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, BandTest,
                         testing::Values(BandCase{48000, 7000, 7000, -1, 1}, BandCase{44100, 7000, 7000, -1, 1},
                                         BandCase{48000, 1000, 1000, -0.1, 0.1}, BandCase{44100, 3000, 3000, -0.1, 0.1},
                                         BandCase{48000, 9000, 7000, -400, -90}, BandCase{44100, 9000, 7000, -400, -90},
                                         BandCase{48000, 12000, 4000, -400, -90}));

// Without the final flush only the filter's block and look-ahead are still held back (the flush
// gives them, as the uneven-buffer test shows).
TEST(AudioConvertTest, HoldsBackOnlyTheFilterLookAhead) {
    AudioConvert c;
    const auto out = convertUneven(c, tone(48000, 1, 1000, 0.5f), 48000, false);
    EXPECT_LE(out.size() / 2, 16000u);
    EXPECT_GE(out.size() / 2, 16000u - 512);  // 32 ms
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
    // Still usable afterwards: the next stream comes out whole.
    Bytes out;
    for (int k = 0; k < 3; ++k)
        c.audioConvert(in.data(), 512, CAStreamBasicDescription::floatMono(48000), kTarget, out);
    c.flush(out);
    EXPECT_EQ(out.size() / 2, 512u);
}

}  // namespace
