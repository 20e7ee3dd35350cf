/*
 * Checks the device frame format byte by byte, with no device involved. Frames are built with
 * generateFrame and firmwarePacket, then compared with literal bytes or handed to the receiving
 * side: the header check, the index readers, the log text and the version-list parser. The layout
 * under test is report id, type, 16-bit checksum, 16-bit body length, then the body, with both
 * 16-bit fields low byte first. The tests share no state and may run in any order; most are tables
 * whose row name is printed when an expectation fails.
 */
#include <gtest/gtest.h>

#include "NvDevice/DeviceCommand.h"

namespace {

// Joins the parts in order, so an expected frame can be written as its header bytes followed by a
// run of padding zeros.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The last argument of generateFrame selects zero padding to 1024 bytes: the Heron rows pass false
// and end with their body, the Wren and dongle rows are filled up. A body may take 1018 bytes,
// since 6 header bytes make 1024; one of 1019 yields an empty frame instead of a cut one.
TEST(DeviceFrame, KnownFrames) {
    // Index 1, then the image bytes 0, 1, … 255, 0, 1, …: the sum is 1 + 3 x 32,640 + (0 + … + 247)
    // = 128,549, which is 0xF625 modulo 65,536.
    Bytes packet{0x01, 0x00};
    for (int i = 0; i < 1016; ++i) packet.push_back(static_cast<std::uint8_t>(i));
    // 1018 x 255 = 259,590, which is 0xF606 modulo 65,536, so the sum bytes are 06 F6; the length
    // 1018 is 0x03FA, sent as FA 03.
    const Bytes ffFrame = generateFrame(HERON_REPORT_ID, 0x01, Bytes(1018, 0xFF), false);
    struct Case {
        const char* name;
        Bytes frame;
        Bytes expected;
    };
    const Case cases[] = {
        {"Heron version", generateFrame(HERON_REPORT_ID, TYPE_GET_VERSION, {}, false), {0x03, 0xA0, 0, 0, 0, 0}},
        {"Wren version", generateFrame(WREN_REPORT_ID, TYPE_GET_VERSION, {}, true),
         concat({{0x04, 0xA0}, Bytes(1022, 0)})},
        {"dongle version", generateFrame(DONGLE_REPORT_ID, TYPE_GET_VERSION, {}, true),
         concat({{0x05, 0xA0}, Bytes(1022, 0)})},
        {"Heron light on", generateFrame(HERON_REPORT_ID, TYPE_SET_LIGHT_STATE, {1}, false),
         {0x03, 0xB3, 0x01, 0x00, 0x01, 0x00, 0x01}},
        {"Wren up-ANC 3", generateFrame(WREN_REPORT_ID, WREN_SET_UP_ANC, {3}, true),
         concat({{0x04, 0xB7, 0x03, 0x00, 0x01, 0x00, 0x03}, Bytes(1017, 0)})},
        {"Wren first firmware packet fills the frame", generateFrame(WREN_REPORT_ID, TYPE_UPGRADE_FEED, packet, true),
         concat({{0x04, 0xA2, 0x25, 0xF6, 0xFA, 0x03}, packet})},
        {"1018 bytes of 0xFF", Bytes(ffFrame.begin(), ffFrame.begin() + 6), {0x03, 0x01, 0x06, 0xF6, 0xFA, 0x03}},
        {"a body that does not fit", generateFrame(WREN_REPORT_ID, TYPE_UPGRADE_FEED, Bytes(1019, 0), true), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected) << c.name;
    EXPECT_EQ(generateFrame(WREN_REPORT_ID, TYPE_UPGRADE_FEED, packet, true).size(), 1024u);
}

// Types without a printed name fall back to their decimal value, even where a constant exists:
// WREN_GET_BATTERY gives 186.
TEST(DeviceFrame, PrintType) {
    EXPECT_EQ(printType(TYPE_GET_VERSION), "TYPE_GET_VERSION");
    EXPECT_EQ(printType(TYPE_UPGRADE_END_REPORT), "TYPE_UPGRADE_END_REPORT");
    EXPECT_EQ(printType(TYPE_REPORT_CASCADE_CHANGE), "TYPE_REPORT_CASCADE_CHANGE");
    EXPECT_EQ(printType(WREN_GET_BATTERY), "type = 186");
    EXPECT_EQ(printType(0xB6), "type = 182");
}

// Only a short frame or a wrong report id is rejected. A checksum mismatch is just flagged, and an
// overlong length is cut to what arrived.
TEST(DeviceFrame, ReceiveChecks) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint8_t reportId;
        FrameCheck check;
        std::optional<Bytes> body;
        // Defaults to true so that only the mismatching rows need to spell it out.
        bool checksumMatches = true;
    };
    Bytes wrongSum = generateFrame(HERON_REPORT_ID, TYPE_SET_LIGHT_STATE, {1}, false);
    // The real sum of the body {1} is 1; offset 2 is the low checksum byte.
    wrongSum[2] = 7;
    // Lengths with the top bit set count as no body at all, although two bytes follow. The
    // checksum 0 then matches the empty sum.
    Bytes noBodyFFFF{0x04, 0xB2, 0, 0, 0xFF, 0xFF, 9, 9};
    Bytes noBody8000{0x04, 0xB2, 0, 0, 0x00, 0x80, 9, 9};
    // The sum 3 = 1 + 2 covers the two bytes that arrived, so it matches despite the announced 9.
    // In the later row with length 1 and sum 2, the second 0x01 lies outside the body, so the sum
    // is 1 and does not match.
    Bytes longer{0x03, 0xB3, 0x03, 0x00, 0x09, 0x00, 0x01, 0x02};  // says 9, 2 arrived
    const Case cases[] = {
        {"5 bytes", {0x03, 0xA0, 0, 0, 0}, HERON_REPORT_ID, FrameCheck::TOO_SHORT, std::nullopt},
        {"Wren frame to the Heron parser", generateFrame(WREN_REPORT_ID, TYPE_GET_VERSION, {}, true), HERON_REPORT_ID,
         FrameCheck::BAD_HEADER, std::nullopt},
        {"wrong checksum: still taken", wrongSum, HERON_REPORT_ID, FrameCheck::OK, Bytes{1}, false},
        {"length 0xFFFF has no body", noBodyFFFF, WREN_REPORT_ID, FrameCheck::OK, std::nullopt},
        {"length 0x8000 has no body", noBody8000, WREN_REPORT_ID, FrameCheck::OK, std::nullopt},
        {"body cut at the received bytes", longer, HERON_REPORT_ID, FrameCheck::OK, Bytes{1, 2}},
        {"checksum over the body received", {0x03, 0xB3, 0x02, 0x00, 0x01, 0x00, 0x01, 0x01}, HERON_REPORT_ID,
         FrameCheck::OK, Bytes{1}, false},
        {"padded 1024-byte reply", generateFrame(WREN_REPORT_ID, WREN_GET_BATTERY, {0x55, 0x01}, true),
         WREN_REPORT_ID, FrameCheck::OK, Bytes{0x55, 0x01}},
    };
    for (const auto& c : cases) {
        ReceivedFrame f;
        EXPECT_EQ(checkReceivedFrame(c.bytes.data(), c.bytes.size(), c.reportId, &f), c.check) << c.name;
        // For a rejected frame the parsed fields are not looked at.
        if (c.check == FrameCheck::OK) {
            EXPECT_EQ(f.body, c.body) << c.name;
            EXPECT_EQ(f.checksumMatches, c.checksumMatches) << c.name;
        }
    }
}

// A packet is the 16-bit index, low byte first, then the chunk. A null chunk adds nothing,
// whatever size is passed with it.
TEST(DeviceFrame, FirmwarePackets) {
    const Bytes image{0xAA, 0xBB, 0xCC};
    struct Case {
        const char* name;
        Bytes packet;
        Bytes expected;
    };
    const Case cases[] = {
        {"first packet", firmwarePacket(1, image.data(), 3), {0x01, 0x00, 0xAA, 0xBB, 0xCC}},
        {"index above 255", firmwarePacket(0x0102, image.data(), 1), {0x02, 0x01, 0xAA}},
        {"negative index as sent", firmwarePacket(-2, image.data(), 0), {0xFE, 0xFF}},
        {"no chunk", firmwarePacket(7, nullptr, 5), {0x07, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.packet, c.expected) << c.name;
    // The temporary image lives until the end of this statement, so its pointer is valid during
    // the call. 2 + 1016 bytes is exactly the largest body a frame takes.
    const Bytes full = firmwarePacket(1, Bytes(1016, 0xFF).data(), 1016);
    EXPECT_EQ(full.size(), 1018u);

    struct Count {
        std::size_t size;
        std::int64_t packets;
    };
    // The count rounds up to whole chunks of 1016 bytes: 1017 needs 2, 2033 needs 3, and an empty
    // image needs none.
    for (const auto& c : {Count{0, 0}, Count{1, 1}, Count{1016, 1}, Count{1017, 2}, Count{2032, 2}, Count{2033, 3}}) {
        EXPECT_EQ(firmwarePacketCount(c.size), c.packets) << c.size;
    }
}

// feedAckIndex reads the first two body bytes whatever the frame type, so {3, 1} gives 0x0103.
// sentPacketIndex gives a value only for a feed frame with both index bytes present.
TEST(DeviceFrame, PacketIndices) {
    Bytes reply1{0x04, 0xA2, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00};
    // The checksum 0 here does not match the body, and the index is still read.
    Bytes replyNeg{0x04, 0xA2, 0, 0, 0x02, 0x00, 0xFF, 0xFF};
    Bytes replyShort{0x04, 0xA2, 0, 0, 0x01, 0x00, 0x05};
    struct Case {
        const char* name;
        Bytes frame;
        std::int16_t ack;
        std::optional<std::int16_t> sent;
    };
    const Case cases[] = {
        {"packet 1", reply1, 1, 1},
        {"0xFFFF reads as -1", replyNeg, -1, -1},
        {"one body byte: the missing one is 0", replyShort, 5, std::nullopt},
        {"a frame of another type", generateFrame(WREN_REPORT_ID, TYPE_GET_VERSION, {3, 1}, true), 0x0103,
         std::nullopt},
        {"sent packet 300", generateFrame(HERON_REPORT_ID, TYPE_UPGRADE_FEED, firmwarePacket(300, nullptr, 0), false),
         300, 300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(feedAckIndex(c.frame), c.ack) << c.name;
        EXPECT_EQ(sentPacketIndex(c.frame), c.sent) << c.name;
    }
}

// The number after the name depends on the type: a count, a packet index (2C 01 is 0x012C = 300)
// or a code. Hex bytes are grouped by four, and an absent body prints as (null).
TEST(DeviceFrame, ReplyLogText) {
    auto reply = [](std::uint8_t type, const Bytes& body) { return generateFrame(WREN_REPORT_ID, type, body, true); };
    struct Case {
        std::uint8_t type;
        Bytes frame;
        std::optional<Bytes> body;
        std::string text;
    };
    const Case cases[] = {
        {TYPE_GET_VERSION, reply(TYPE_GET_VERSION, {2}), Bytes{2}, "recv <<< TYPE_GET_VERSION, count = 2, <02>"},
        {TYPE_UPGRADE_FEED, reply(TYPE_UPGRADE_FEED, {0x2C, 0x01}), Bytes{0x2C, 0x01},
         "recv <<< TYPE_UPGRADE_FEED, pkgIndex = 300, <2c01>"},
        {TYPE_UPGRADE_END, reply(TYPE_UPGRADE_END, {1}), Bytes{1}, "recv <<< TYPE_UPGRADE_END, code = 1, <01>"},
        {TYPE_SET_LIGHT_STATE, reply(TYPE_SET_LIGHT_STATE, {}), std::nullopt,
         "recv <<< TYPE_SET_LIGHT_STATE, code = 0, (null)"},
        {TYPE_REPORT_START, reply(TYPE_REPORT_START, {1, 2, 3, 4, 5}), Bytes{1, 2, 3, 4, 5},
         "recv <<< TYPE_REPORT_START, code = 1, <01020304 05>"},
        {TYPE_UPGRADE_BEGIN, reply(TYPE_UPGRADE_BEGIN, {0}), Bytes{0}, "recv <<< TYPE_UPGRADE_BEGIN"},
        {WREN_GET_BATTERY, reply(WREN_GET_BATTERY, {85, 1}), Bytes{85, 1}, "recv <<< type = 186"},
    };
    for (const auto& c : cases) EXPECT_EQ(replyText(c.type, c.frame, c.body), c.text);
    // A body that is present but empty prints differently from an absent one.
    EXPECT_EQ(hexDataText({}), "<>");
}

// With a bracket, the text from it onward, the leading "v.", spaces and NUL bytes all go; without
// one, inner spaces stay. The NUL row passes its length 9 because a plain literal would end at the
// first NUL. An absent version becomes an empty string.
TEST(DeviceFrame, ReplaceVersion) {
    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    const Case cases[] = {
        {"v.1.2.3 [B001]", "1.2.3"},
        {"v.2.0.1 [build 7]", "2.0.1"},
        {"1.0.5", "1.0.5"},
        {" 1 .0 [x", "1.0"},
        {std::string("1.2\0\0 [a]", 9), "1.2"},
        {"", ""},
        {std::nullopt, ""},
        {"no bracket kept as is", "no bracket kept as is"},
    };
    for (const auto& c : cases) EXPECT_EQ(replaceVersion(c.in), c.out) << c.in.value_or("(absent)");
}

// A version reply: count byte, then 161-byte records (serial 64, version 64, major 1, name 32).
Bytes versionReply(std::uint8_t count, std::size_t records, std::size_t frameSize = 1024) {
    // Braces make this one byte holding the count; parentheses would make that many zero bytes.
    Bytes body{count};
    for (std::size_t k = 0; k < records; ++k) {
        auto field = [&](const std::string& s, std::size_t w) {
            Bytes f(s.begin(), s.end());
            f.resize(w, 0);
            body.insert(body.end(), f.begin(), f.end());
        };
        field("SN" + std::to_string(k), 64);
        field("v.1." + std::to_string(k) + " [B]", 64);
        body.push_back(k == 0 ? 1 : 0);
        field("Unit" + std::to_string(k), 32);
    }
    // Seven records need 1 + 7 x 161 = 1128 bytes, and generateFrame returns an empty frame for a
    // body that does not fit, so the body is cut first.
    if (body.size() > FRAME_BODY_MAX) body.resize(FRAME_BODY_MAX);
    Bytes frame = generateFrame(WREN_REPORT_ID, TYPE_GET_VERSION, body, true);
    // Shortening happens after the header is built, so the length field still announces the whole
    // body, as in a reply received only in part.
    frame.resize(frameSize);
    return frame;
}

// Only complete records count. Of a 1018-byte body, 1017 / 161 leaves room for six; in the cut
// reply the third record has 100 of its 161 bytes and is dropped. The last row ends with the
// header, so there is no count byte to read.
TEST(DeviceFrame, VersionList) {
    struct Case {
        const char* name;
        Bytes frame;
        std::size_t records;
    };
    const Case cases[] = {
        {"no unit", versionReply(0, 0), 0},
        {"one unit", versionReply(1, 1), 1},
        {"three units", versionReply(3, 3), 3},
        {"six units fill 973 bytes", versionReply(6, 6), 6},
        {"seven announced, six fit", versionReply(7, 7), 6},
        {"three announced, two received", versionReply(3, 3, 7 + 161 * 2 + 100), 2},
        {"count alone", Bytes{4, 0xA0, 0, 0, 1, 0}, 0},
    };
    for (const auto& c : cases) {
        auto list = parseVersionList(c.frame);
        // Stops the test on a wrong size, so the loop below never indexes records that were not
        // expected.
        ASSERT_EQ(list.size(), c.records) << c.name;
        for (std::size_t k = 0; k < list.size(); ++k) {
            EXPECT_EQ(list[k]->mSN, "SN" + std::to_string(k));
            // Records carry "v.1.k [B]", so this also shows that the parser strips the version
            // text.
            EXPECT_EQ(list[k]->mVersion, "1." + std::to_string(k));
            EXPECT_EQ(list[k]->mDeviceName, "Unit" + std::to_string(k));
            EXPECT_EQ(list[k]->isMajor, k == 0);
        }
    }
}

TEST(DeviceFrame, VersionRecordWithUndecodableName) {
    Bytes frame = versionReply(1, 1);
    // 7 skips the header and the count byte; 129 = 64 + 64 + 1 is where the name starts in a
    // record. Only the name is lost: the record and its serial stay.
    frame[7 + 129] = 0xFF;  // not UTF-8
    auto list = parseVersionList(frame);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->mDeviceName, "");
    EXPECT_EQ(list[0]->mSN, "SN0");
}

}  // namespace
