/*
 * Builds test signals, converts them to and from s16le bytes, and measures what comes out of the
 * code under test. Tones start at phase 0 and can be interleaved into two-channel PCM; on the way
 * back, bytes or decoded MP3 become samples that are fitted with a sine. The spectrum search is
 * that same fit repeated over a grid of frequencies. The functions share no state and do not check
 * ranges, so callers must pass windows that lie inside the samples.
 */
#pragma once
// Signal helpers shared by the audio tests: tones, phase and spectrum measures, s16le access and an
// MP3 decoder (libmpg123).
#include <mpg123.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace audiotest {

using Bytes = std::vector<std::uint8_t>;

inline std::vector<float> tone(double rate, double seconds, double hz, float amplitude) {
    // Rounding keeps the count right when the floating-point product lands just below a whole
    // number.
    std::vector<float> v(static_cast<std::size_t>(std::llround(rate * seconds)));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return v;
}

inline std::int16_t sampleAt(const Bytes& b, std::size_t index) {
    // Low byte first; the cast to 16 bits restores the sign, so FF FF becomes 65535 and then -1.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * index] | (b[2 * index + 1] << 8)));
}

inline std::vector<std::int16_t> toSamples(const Bytes& b) {
    std::vector<std::int16_t> s(b.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = sampleAt(b, i);
    return s;
}

// One channel of interleaved 2-channel s16le.
inline std::vector<std::int16_t> channel(const Bytes& b, int ch) {
    // Four bytes make one frame, so an incomplete frame at the end is dropped; ch must be 0 or 1.
    std::vector<std::int16_t> s(b.size() / 4);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = sampleAt(b, 2 * i + static_cast<std::size_t>(ch));
    return s;
}

// The left side sets the length: a shorter right side is filled with zeros, a longer one is cut.
inline Bytes interleave(const std::vector<std::int16_t>& left, const std::vector<std::int16_t>& right) {
    Bytes out(left.size() * 4);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto l = static_cast<std::uint16_t>(left[i]);
        const auto r = static_cast<std::uint16_t>(i < right.size() ? right[i] : 0);
        out[4 * i] = static_cast<std::uint8_t>(l & 0xFF);
        out[4 * i + 1] = static_cast<std::uint8_t>(l >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(r & 0xFF);
        out[4 * i + 3] = static_cast<std::uint8_t>(r >> 8);
    }
    return out;
}

inline std::vector<std::int16_t> toneS16(double rate, double seconds, double hz, double amplitude) {
    const auto f = tone(rate, seconds, hz, static_cast<float>(amplitude));
    std::vector<std::int16_t> s(f.size());
    // The factor 32767 lets amplitude 1.0 fit into 16 bits; nothing clips larger values.
    for (std::size_t i = 0; i < f.size(); ++i) s[i] = static_cast<std::int16_t>(std::lrint(f[i] * 32767.0));
    return s;
}

// The amplitude is in sample units, so a full-scale tone gives about 32768, not 1.
struct Fit {
    double amplitude;
    double phase;  // radians, of sin(2π f t + phase) with t counted from the window's first sample
};

// Least-squares amplitude and phase of a sine of frequency hz over [begin, begin + count).
inline Fit fitSine(const std::vector<std::int16_t>& s, std::size_t begin, std::size_t count, double rate, double hz) {
    double sc = 0, cc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        sc += s[begin + i] * std::sin(w);
        cc += s[begin + i] * std::cos(w);
    }
    // Over whole periods the sums are count / 2 times A·cos(phase) and A·sin(phase), hence the
    // factor 2 / count. At 16 kHz, 1600 samples hold exactly 100 periods of 1 kHz; a window with a
    // broken period gives only an approximation.
    const double a = 2 * sc / static_cast<double>(count), b = 2 * cc / static_cast<double>(count);
    return {std::hypot(a, b), std::atan2(b, a)};
}

// The smallest difference of two angles, in degrees.
inline double angleDegrees(double a, double b) {
    // remainder brings the difference into -π to π, so 359 and 1 degrees are 2 apart, not 358.
    double d = std::remainder(a - b, 2 * std::numbers::pi);
    return std::abs(d) * 180 / std::numbers::pi;
}

// The frequency (in steps of `step` Hz up to the Nyquist limit) with the most energy in the window.
inline double peakFrequency(const std::vector<std::int16_t>& s, std::size_t begin, std::size_t count, double rate,
                            double step = 50) {
    // Starting below zero lets the first frequency win even in silence, which therefore reports
    // `step`, not 0. On a tie the lower frequency stays.
    double best = 0, bestPower = -1;
    for (double f = step; f < rate / 2; f += step) {
        const Fit fit = fitSine(s, begin, count, rate, f);
        if (fit.amplitude > bestPower) {
            bestPower = fit.amplitude;
            best = f;
        }
    }
    return best;
}

struct Decoded {
    long rate = 0;
    int channels = 0;
    int errors = 0;
    int frames = 0;
    std::vector<std::int16_t> samples;
    // samples counts all channels together, hence the division. The rate check also covers a
    // stream without a format, where channels is still 0.
    double seconds() const { return rate ? static_cast<double>(samples.size()) / channels / rate : 0; }
};

inline Decoded decodeMp3(const Bytes& mp3) {
    Decoded out;
    int err = 0;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (!h) {
        out.errors = 1;
        return out;
    }
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clears the accepted output formats so that the next call allows just 16 kHz mono s16.
    mpg123_format_none(h);
    mpg123_format(h, 16000, MPG123_MONO, MPG123_ENC_SIGNED_16);
    mpg123_open_feed(h);
    if (!mp3.empty()) mpg123_feed(h, mp3.data(), mp3.size());
    for (;;) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int r = mpg123_decode_frame(h, &num, &audio, &bytes);
        // Announces the format and carries no samples; decoding goes on with the next call.
        if (r == MPG123_NEW_FORMAT) {
            int enc = 0;
            mpg123_getformat(h, &out.rate, &out.channels, &enc);
            continue;
        }
        if (r == MPG123_OK) {
            ++out.frames;
            const auto* p = reinterpret_cast<const std::int16_t*>(audio);
            // bytes is a byte count, two per sample. The buffer belongs to the decoder, so the
            // samples are copied before the next call.
            out.samples.insert(out.samples.end(), p, p + bytes / 2);
            continue;
        }
        // The whole stream was fed at once, so a request for more data is the normal end.
        if (r == MPG123_NEED_MORE || r == MPG123_DONE) break;
        // Decoding stops at the first error, so errors is 0 or 1, and samples keeps what was
        // decoded before it.
        ++out.errors;
        break;
    }
    mpg123_delete(h);
    return out;
}

}  // namespace audiotest
