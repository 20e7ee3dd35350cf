#include <gtest/gtest.h>

#include "NvHID/HexUtils.h"
#include "NvHID/UsbHid.h"

namespace {

TEST(HexUtils, HexStringIsTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(HexUtils::HexString(Bytes{0x00, 0x0F, 0xA0}), "000fa0");
    EXPECT_EQ(HexUtils::HexString(Bytes{}), "");
    EXPECT_EQ(HexUtils::HexString(Bytes{0xFF, 0x10}), "ff10");
}

TEST(HexUtils, Hex2DataParsesGroupsFromTheFront) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"abc", Bytes{0x0A, 0xBC}},          // odd length: one digit first
        {"0a1B", Bytes{0x0A, 0x1B}},         // either case
        {"", std::nullopt},                  // empty text: absent, not an empty block
        {"0g", std::nullopt},                // a non-hex digit fails the whole text
        {"12zz34", std::nullopt},
        {"1 2", std::nullopt},
        {"0x12", std::nullopt},
        {"D41D8CD98F00B204E9800998ECF8427E",
         Bytes{0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x00, 0xB2, 0x04, 0xE9, 0x80, 0x09, 0x98, 0xEC, 0xF8, 0x42, 0x7E}},
    };
    for (const auto& c : cases) EXPECT_EQ(HexUtils::Hex2Data(c.text), c.bytes) << c.text;
}

TEST(UsbHid, StringFromErrorUsesTheIOKitTexts) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {0x0, "success"},
        {0xE00002BC, "general error"},
        {0xE00002BD, "memory allocation error"},
        {0xE00002D6, "I/O timeout"},
        {0xE00002ED, "device is not responding"},
        {0xE00002F0, "data was not found"},
        {0xE0000001, "unanticipated driver error"},
        {0xE00002CB, "errId = -536870197"},  // a gap in the list
        {0xE00002DC, "errId = -536870180"},
        {0xE00002F1, "errId = -536870159"},
        {0x1, "errId = 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(UsbHid::stringFromError(c.code), c.text) << std::hex << c.code;

    // Every code of the range but the two gaps has a text of its own: 51 + success + invalid = 53.
    int named = 2;
    for (std::uint32_t code = 0xE00002BC; code <= 0xE00002F0; ++code) {
        named += UsbHid::stringFromError(code).rfind("errId", 0) != 0;
    }
    EXPECT_EQ(named, 53);
}

}  // namespace
