#pragma once
// Hexadecimal text of byte blocks and back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "NvHID/NvHIDExport.h"

using Bytes = std::vector<std::uint8_t>;

class NVHID_EXPORT HexUtils {
public:
    // Two lower-case digits a byte, no separators ("000fa0"); empty for an empty block.
    static std::string HexString(const Bytes& data);
    static std::string HexString(const std::uint8_t* data, std::size_t len);
    // Groups of two digits from the front (a text of odd length starts with a group of one digit);
    // either case. Absent for an empty text and for a text holding anything but hex digits.
    static std::optional<Bytes> Hex2Data(const std::string& text);
};
