#include <gtest/gtest.h>

#include <cstring>

#include "AudioCore/AudioEncoder.h"
#include "AudioTestUtil.h"

using namespace audiotest;

namespace {

// Merged meeting PCM: the microphone carries a tone, the system sound is silent.
Bytes meetingPcm(double seconds, double hz = 1000) {
    const auto mic = toneS16(16000, seconds, hz, 0.5);
    return interleave(mic, std::vector<std::int16_t>(mic.size(), 0));
}

// Feeds the PCM in 100 ms chunks and flushes: one meeting's recording.
Bytes encodeMeeting(AudioEncoder& e, const Bytes& pcm, std::size_t chunk = 6400) {
    Bytes out;
    for (std::size_t at = 0; at < pcm.size(); at += chunk) {
        const std::size_t n = std::min(chunk, pcm.size() - at);
        if (auto mp3 = e.feed(AudioEncoder::TYPE_MERGED, pcm.data() + at, n)) out.insert(out.end(), mp3->begin(), mp3->end());
    }
    if (auto tail = e.flush()) out.insert(out.end(), tail->begin(), tail->end());
    return out;
}

struct MixCase {
    std::int16_t a, b, mixed;
};

TEST(AudioEncoderTest, MixingRule) {
    const MixCase cases[] = {{0, 0, 0},         {1000, 1000, 1970},     {-1000, -1000, -1970},
                             {1000, -1000, 31}, {16384, 16384, 24576},  {20000, 0, 20000},
                             {32767, 32767, 32767}, {-32768, -32768, -32768}};
    for (const auto& c : cases) EXPECT_EQ(AudioEncoder::mix(c.a, c.b), c.mixed) << c.a << ", " << c.b;
    // A silent channel keeps the other one as it is.
    for (int x = -32768; x <= 32767; ++x) {
        const auto s = static_cast<std::int16_t>(x);
        ASSERT_EQ(AudioEncoder::mix(0, s), s);
        ASSERT_EQ(AudioEncoder::mix(s, 0), s);
    }
    // The rule in wide arithmetic, over a grid that reaches both ends and the sign boundary: the
    // product of two offset samples exceeds 31 bits and must not wrap.
    const auto wide = [](std::int16_t a, std::int16_t b) {
        const std::int64_t A = a + 32768, B = b + 32768;
        std::int64_t m = (A < 32768 && B < 32768) ? A * B / 32768 : 2 * (A + B) - A * B / 32768 - 65536;
        if (m == 65536) m = 65535;
        return static_cast<std::int16_t>(m - 32768);
    };
    std::vector<std::int16_t> grid;
    for (int x = -32768; x <= 32767; x += 127) grid.push_back(static_cast<std::int16_t>(x));
    for (int x : {-32768, -32767, -1, 0, 1, 32766, 32767}) grid.push_back(static_cast<std::int16_t>(x));
    for (std::int16_t a : grid)
        for (std::int16_t b : grid) ASSERT_EQ(AudioEncoder::mix(a, b), wide(a, b)) << a << ", " << b;
}

TEST(AudioEncoderTest, BuffersHoldTheWorstCaseOfOneChunk) {
    EXPECT_EQ(AudioEncoder::bufferSizeFor(16000, 1), 9200);
    AudioEncoder e;
    e.createWithSamplete(16000, 1);
    ASSERT_TRUE(e.isLoaded());
    EXPECT_EQ(e.bufferSize(), 9200);
}

TEST(AudioEncoderTest, OnlyMergedChunksAreEncoded) {
    AudioEncoder e;
    const Bytes pcm = meetingPcm(0.1);
    EXPECT_FALSE(e.feed(2, pcm));  // not set up
    EXPECT_FALSE(e.flush());
    e.createWithSamplete(16000, 1);
    for (std::uint8_t type : {0, 1, 3, 255}) EXPECT_FALSE(e.feed(type, pcm)) << int(type);
    // The other types left the stream alone: it encodes exactly like a fresh one.
    AudioEncoder fresh;
    fresh.createWithSamplete(16000, 1);
    const Bytes pcm2 = meetingPcm(1);
    EXPECT_EQ(encodeMeeting(e, pcm2), encodeMeeting(fresh, pcm2));
}

TEST(AudioEncoderTest, UnusableSetUpGivesNothing) {
    for (auto [rate, channels] : {std::pair{0, 1}, std::pair{-5, 1}, std::pair{16000, 0}}) {
        AudioEncoder e;
        e.createWithSamplete(rate, static_cast<std::uint8_t>(channels));
        EXPECT_FALSE(e.isLoaded()) << rate;
        EXPECT_FALSE(e.feed(2, meetingPcm(0.1))) << rate;
        EXPECT_FALSE(e.flush()) << rate;
    }
}

// Whole frames only: a trailing partial frame is ignored; and a chunk longer than the buffers is
// encoded in slices (no overrun) to exactly what the same audio gives in 100 ms chunks.
TEST(AudioEncoderTest, ChunkLengthsDoNotChangeTheStream) {
    const Bytes pcm = meetingPcm(3);
    AudioEncoder reference;
    reference.createWithSamplete(16000, 1);
    const Bytes expected = encodeMeeting(reference, pcm);

    AudioEncoder ragged;
    ragged.createWithSamplete(16000, 1);
    Bytes out;
    for (std::size_t at = 0; at < pcm.size(); at += 6400) {
        Bytes chunk(pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.begin() + static_cast<std::ptrdiff_t>(at + 6400));
        chunk.push_back(0x7F);
        chunk.push_back(0x7F);  // 6,402 bytes
        if (auto mp3 = ragged.feed(2, chunk)) out.insert(out.end(), mp3->begin(), mp3->end());
    }
    if (auto tail = ragged.flush()) out.insert(out.end(), tail->begin(), tail->end());
    EXPECT_EQ(out, expected);

    AudioEncoder big;
    big.createWithSamplete(16000, 1);
    EXPECT_EQ(encodeMeeting(big, pcm, pcm.size()), expected);  // one 192,000-byte chunk
}

// The recording decodes to the meeting's length and tone.
TEST(AudioEncoderTest, RoundTripKeepsDurationAndTone) {
    AudioEncoder e;
    e.createWithSamplete(16000, 1);
    const Bytes mp3 = encodeMeeting(e, meetingPcm(10));
    const Decoded d = decodeMp3(mp3);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.rate, 16000);
    EXPECT_EQ(d.channels, 1);
    EXPECT_NEAR(d.seconds(), 10.0, 0.15);
    EXPECT_EQ(peakFrequency(d.samples, 48000, 16000, 16000), 1000.0);
    EXPECT_NEAR(fitSine(d.samples, 48000, 16000, 16000, 1000).amplitude, 0.5 * 32767, 0.1 * 32767);
}

// Each meeting is a stream of its own: the second meeting's recording is what a fresh encoder
// makes of the same audio and decodes from its first frame.
TEST(AudioEncoderTest, MeetingsInARowEachDecodeFromTheirFirstFrame) {
    AudioEncoder e;
    e.createWithSamplete(16000, 1);
    const Bytes first = encodeMeeting(e, meetingPcm(2, 1000));
    const Bytes second = encodeMeeting(e, meetingPcm(2, 500));
    AudioEncoder fresh;
    fresh.createWithSamplete(16000, 1);
    EXPECT_EQ(second, encodeMeeting(fresh, meetingPcm(2, 500)));

    for (const auto& [mp3, hz] : {std::pair{&first, 1000.0}, std::pair{&second, 500.0}}) {
        ASSERT_GE(mp3->size(), 2u);
        EXPECT_EQ((*mp3)[0], 0xFF);  // a frame header right at the start
        EXPECT_EQ((*mp3)[1] & 0xE0, 0xE0);
        const Decoded d = decodeMp3(*mp3);
        EXPECT_EQ(d.errors, 0);
        EXPECT_NEAR(d.seconds(), 2.0, 0.15);
        EXPECT_EQ(peakFrequency(d.samples, 8000, 16000, 16000), hz);
    }
}

}  // namespace

// A recorder chunk mixed straight from its two sides gives the samples, and so the MP3 bytes, of
// its merged form: whole sides, a muted or missing side, a short side, a side ending in half a sample.
TEST(AudioEncoderTest, ChunkSidesEncodeLikeTheirMergedForm) {
    const auto toBytes = [](const std::vector<std::int16_t>& s) {
        Bytes b(s.size() * 2);
        std::memcpy(b.data(), s.data(), b.size());
        return b;
    };
    const Bytes mic = toBytes(toneS16(16000, 2, 440, 0.6));
    const Bytes sys = toBytes(toneS16(16000, 2, 1700, 0.7));
    struct Case {
        const char* name;
        bool device, virtualSide;      // the side's bytes are handed over (else: silent)
        std::size_t deviceLength, virtualLength;
    };
    const Case cases[] = {
        {"both whole", true, true, 3200, 3200},
        {"device muted", false, true, 3200, 3200},
        {"system sound muted", true, false, 3200, 3200},
        {"no system sound", true, false, 3200, 0},
        {"short system sound", true, true, 3200, 1000},
        {"short device", true, true, 1234, 3200},
        {"half a sample at the end", true, true, 3199, 3201},
    };
    for (const Case& c : cases) {
        AudioEncoder sides, merged, into;
        sides.createWithSamplete(16000, 1);
        merged.createWithSamplete(16000, 1);
        into.createWithSamplete(16000, 1);
        Bytes fromSides, fromMerged, fromInto, buffer;
        std::string reused = "left over";  // what feedInto replaces
        for (std::size_t at = 0; at + 3202 <= mic.size(); at += 3200) {
            const RecorderChunk chunk(c.device ? mic.data() + at : nullptr, c.deviceLength,
                                      c.virtualSide ? sys.data() + at : nullptr, c.virtualLength, buffer);
            if (auto mp3 = sides.feed(AudioEncoder::TYPE_MERGED, chunk)) fromSides.insert(fromSides.end(), mp3->begin(), mp3->end());
            if (auto mp3 = merged.feed(AudioEncoder::TYPE_MERGED, chunk.bytes()))
                fromMerged.insert(fromMerged.end(), mp3->begin(), mp3->end());
            EXPECT_EQ(into.feedInto(AudioEncoder::TYPE_MERGED, chunk, reused), !reused.empty()) << c.name;
            fromInto.insert(fromInto.end(), reused.begin(), reused.end());
        }
        for (auto [e, out] : {std::pair{&sides, &fromSides}, std::pair{&merged, &fromMerged}, std::pair{&into, &fromInto}}) {
            if (auto tail = e->flush()) out->insert(out->end(), tail->begin(), tail->end());
        }
        ASSERT_FALSE(fromMerged.empty()) << c.name;
        EXPECT_EQ(fromSides, fromMerged) << c.name;
        EXPECT_EQ(fromInto, fromMerged) << c.name;
    }
    // Any other type gives nothing, as for merged bytes.
    AudioEncoder e;
    e.createWithSamplete(16000, 1);
    Bytes buffer;
    EXPECT_FALSE(e.feed(1, RecorderChunk(mic.data(), 3200, sys.data(), 3200, buffer)));
    std::string none = "left over";
    EXPECT_FALSE(e.feedInto(1, RecorderChunk(mic.data(), 3200, sys.data(), 3200, buffer), none));
    EXPECT_TRUE(none.empty());
}
