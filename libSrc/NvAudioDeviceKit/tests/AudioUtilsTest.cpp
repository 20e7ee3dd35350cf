/*
 * Checks the conversions between milliseconds and PCM byte counts, and the merge of two mono
 * blocks into one two-channel block. Expected values are literals, so a change in rounding, null
 * handling or padding shows up as a plain mismatch. The tests share no state and need no audio
 * server.
 */
#include <gtest/gtest.h>

#include "NvAudioDeviceKit/AudioUtils.h"

using Bytes = AudioUtils::Bytes;

TEST(AudioUtils, SizeAndDurationArithmetic) {
    struct Case {
        std::int64_t ms, rate, channels, bits, bytes;
    };
    // The byte count is rate * channels * bits / 8 * ms / 1000: 16000 * 2 * 16 / 8 is 64000 bytes
    // a second, so 100 ms gives 6400.
    const Case cases[] = {
        {100, 16000, 2, 16, 6400}, {15, 16000, 1, 16, 480}, {1, 16000, 1, 16, 32}, {0, 16000, 1, 16, 0},
        {1000, 44100, 2, 16, 176400}, {3, 8000, 1, 4, 12},  // 8000*4/8 = 4000 bytes/s
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioUtils::calDataByDuration(c.ms, c.rate, c.channels, c.bits), c.bytes) << c.ms << " ms";
    }
    Bytes second(64000);
    EXPECT_EQ(AudioUtils::calDurationByData(&second, 64000), 1000u);
    EXPECT_EQ(AudioUtils::calDurationByData(&second, 16000, 2, 16), 1000u);
    EXPECT_EQ(AudioUtils::calDurationByData(nullptr, 64000), 0u);
    EXPECT_EQ(AudioUtils::calDurationByData(nullptr, 16000, 2, 16), 0u);
    // Fractions of a millisecond are dropped: 6399 * 1000 / 64000 is 99.98 and gives 99. The size
    // is signed, and a negative one gives a negative duration.
    EXPECT_EQ(AudioUtils::calDurationByDataSize(6399, 64000), 99);
    EXPECT_EQ(AudioUtils::calDurationByDataSize(-6400, 64000), -100);
}

TEST(AudioUtils, MergeInterleavesAndPadsTheShorterStream) {
    const Bytes a{0xA0, 0x0A, 0xA1, 0x1A, 0xA2, 0x2A};
    const Bytes b{0xB0, 0x0B};
    EXPECT_EQ(AudioUtils::mergeData(&a, &b),
              (Bytes{0xA0, 0x0A, 0xB0, 0x0B, 0xA1, 0x1A, 0, 0, 0xA2, 0x2A, 0, 0}));

    // An empty or null block counts as silence as long as the other block.
    const Bytes empty;
    const Bytes two{0xB0, 0x0B, 0xB1, 0x1B};
    EXPECT_EQ(AudioUtils::mergeData(&empty, &two), (Bytes{0, 0, 0xB0, 0x0B, 0, 0, 0xB1, 0x1B}));
    EXPECT_EQ(AudioUtils::mergeData(nullptr, &two), (Bytes{0, 0, 0xB0, 0x0B, 0, 0, 0xB1, 0x1B}));
    EXPECT_TRUE(AudioUtils::mergeData(nullptr, nullptr).empty());
    EXPECT_TRUE(AudioUtils::mergeData(&empty, &empty).empty());
}

// A block that ends in half a sample must not make the merge write past its result: the half sample
// is padded to a whole one with a zero byte.
TEST(AudioUtils, MergeOfBlocksEndingInHalfASampleStaysInsideItsResult) {
    struct Case {
        Bytes a, b, want;
    };
    // Half samples are completed first, then the shorter side gets zero samples. In the second row
    // 1 byte against 3 becomes 1 sample against 2, so the result has 2 * 2 samples, or 8 bytes.
    const Case cases[] = {
        {{0xA0, 0x0A, 0xA1}, {0xB0, 0x0B, 0xB1}, {0xA0, 0x0A, 0xB0, 0x0B, 0xA1, 0, 0xB1, 0}},
        {{0xA0}, {0xB0, 0x0B, 0xB1}, {0xA0, 0, 0xB0, 0x0B, 0, 0, 0xB1, 0}},
        {{0xA0, 0x0A, 0xA1}, {}, {0xA0, 0x0A, 0, 0, 0xA1, 0, 0, 0}},
        {{}, {0xB0}, {0, 0, 0xB0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioUtils::mergeData(&c.a, &c.b), c.want) << c.a.size() << "/" << c.b.size();
    }
}
