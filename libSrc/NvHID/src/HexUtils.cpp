/*
 * Turns byte blocks into hexadecimal text and back, one way through a digit table and the other
 * through a per-character classifier whose -1 makes the whole parse fail.
 */
#include "NvHID/HexUtils.h"

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string HexUtils::HexString(const Bytes& data) { return HexString(data.data(), data.size()); }

std::string HexUtils::HexString(const std::uint8_t* data, std::size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // A null pointer gives empty text whatever len says.
    if (!data) return out;
    out.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
    }
    return out;
}

std::optional<Bytes> HexUtils::Hex2Data(const std::string& text) {
    if (text.empty()) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2 + 1);
    std::size_t i = 0;
    // The lone leading digit becomes a byte of its own, so "fa0" gives 0x0f, 0xa0. What remains is
    // even in length, which keeps text[i + 1] inside the text below.
    if (text.size() % 2 == 1) {
        const int v = hexValue(text[0]);
        if (v < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(v));
        i = 1;
    }
    for (; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}
