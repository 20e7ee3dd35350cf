#pragma once
// The framed command protocol of the maker's HID devices: command types, the frame that wraps every
// command and reply, the receive checks, and the version list a device answers with.
//
// Frame: [0] report id of the model, [1] command type, [2..3] checksum (sum of the body bytes,
// little-endian), [4..5] body length (little-endian), [6..] body. Heron frames are exactly 6 + body
// bytes; Wren and dongle frames are always 1024 bytes, zero after the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NvDevice/DeviceInfo.h"
#include "NvDevice/NvDeviceExport.h"
#include "NvHID/HexUtils.h"
#include "NvDevice/NvDeviceExport.h"

inline constexpr std::uint8_t TYPE_GET_VERSION = 0xA0;
inline constexpr std::uint8_t TYPE_UPGRADE_BEGIN = 0xA1;
inline constexpr std::uint8_t TYPE_UPGRADE_FEED = 0xA2;
inline constexpr std::uint8_t TYPE_UPGRADE_END = 0xA3;
inline constexpr std::uint8_t TYPE_UPGRADE_END_REPORT = 0xA4;
inline constexpr std::uint8_t TYPE_SET_PARAMETER = 0xB0;
inline constexpr std::uint8_t TYPE_GET_PARAMETER = 0xB1;
inline constexpr std::uint8_t TYPE_REPORT_START = 0xB2;
inline constexpr std::uint8_t TYPE_SET_LIGHT_STATE = 0xB3;
inline constexpr std::uint8_t TYPE_REPORT_CASCADE_CHANGE = 0xB4;
// The Wren's own commands (they have no name in the command-name table).
inline constexpr std::uint8_t WREN_GET_ANC = 0xB6;
inline constexpr std::uint8_t WREN_SET_UP_ANC = 0xB7;
inline constexpr std::uint8_t WREN_SET_DOWN_ANC = 0xB8;
inline constexpr std::uint8_t WREN_GET_BATTERY = 0xBA;

// Report ids of the models.
inline constexpr std::uint8_t HERON_REPORT_ID = 3;
inline constexpr std::uint8_t WREN_REPORT_ID = 4;
inline constexpr std::uint8_t DONGLE_REPORT_ID = 5;

inline constexpr std::size_t FRAME_HEADER_SIZE = 6;
inline constexpr std::size_t FRAME_FULL_SIZE = 1024;
inline constexpr std::size_t FRAME_BODY_MAX = FRAME_FULL_SIZE - FRAME_HEADER_SIZE;  // 1018
// Image bytes per firmware packet (the packet body adds the 2-byte index).
inline constexpr std::size_t UPGRADE_PACKET_DATA_SIZE = 1016;
inline constexpr std::size_t VERSION_RECORD_SIZE = 161;

// The name of a command type: "TYPE_GET_VERSION" …, or "type = <decimal>" for a code without one.
NVDEVICE_EXPORT std::string printType(std::uint8_t type);

// The checksum of a body: the sum of its bytes, modulo 65,536.
NVDEVICE_EXPORT std::uint16_t frameChecksum(const std::uint8_t* body, std::size_t length);

// A frame of the model: padded with zeros to 1024 bytes when fullSize, else exactly 6 + body.
// A body longer than 1018 bytes does not fit a frame: the result is empty.
NVDEVICE_EXPORT Bytes generateFrame(std::uint8_t reportId, std::uint8_t type, const Bytes& body, bool fullSize);

// A received frame that passed the checks.
struct ReceivedFrame {
    std::uint8_t type = 0;
    std::uint16_t checksum = 0;
    bool checksumMatches = true;  // the checksum field is the sum of the body received
    std::optional<Bytes> body;    // absent when the length field is not positive
};

enum class FrameCheck { OK, TOO_SHORT, BAD_HEADER };

// The receive checks: at least 6 bytes and byte 0 the model's report id. The body is the length
// field's count of bytes (read as a signed 16-bit value; not positive: no body), never more than
// was received. The checksum is compared but does not decide: devices differ in what they sum, so
// a frame whose checksum does not match is still processed (the caller logs it).
NVDEVICE_EXPORT FrameCheck checkReceivedFrame(const std::uint8_t* data, std::size_t length, std::uint8_t reportId,
                              ReceivedFrame* out);

// The byte at the frame offset, or 0 past the received bytes.
inline std::uint8_t frameByte(const Bytes& frame, std::size_t offset) {
    return offset < frame.size() ? frame[offset] : 0;
}

// Bytes as the logs show them: hex in groups of four bytes, "<a0b1c2d3 e4f5>".
NVDEVICE_EXPORT std::string hexDataText(const Bytes& data);

// The body of a firmware packet: the index (little-endian), then the image bytes of the chunk.
NVDEVICE_EXPORT Bytes firmwarePacket(std::int16_t index, const std::uint8_t* chunk, std::size_t length);
// The packets an image of the size takes: 1016 image bytes each, the last one the rest.
NVDEVICE_EXPORT std::int64_t firmwarePacketCount(std::size_t imageSize);
// The packet index a firmware-packet frame carries (bytes 6-7); absent for another frame.
NVDEVICE_EXPORT std::optional<std::int16_t> sentPacketIndex(const Bytes& frame);
// The index a firmware-packet reply acknowledges: bytes 6-7, little-endian, signed (missing bytes
// count as 0).
NVDEVICE_EXPORT std::int16_t feedAckIndex(const Bytes& frame);
// The log text of a received reply: "recv <<< <name>" and, by type, its count, packet index or
// code and its body.
NVDEVICE_EXPORT std::string replyText(std::uint8_t type, const Bytes& frame, const std::optional<Bytes>& body);

// The cleaned firmware version text: NULs and every "v." removed, then the part before the first
// "[" with its blanks removed ("v.1.2.3 [B001]" gives "1.2.3"). Without a "[" the text is returned
// as it is (with a warning line). An absent text gives the empty text.
NVDEVICE_EXPORT std::string replaceVersion(const std::optional<std::string>& version);

// The records of a version reply frame: byte 6 is the count, 161-byte records from offset 7, read up
// to offset 1024 and only while a whole record was received.
NVDEVICE_EXPORT DeviceInfoList parseVersionList(const Bytes& frame);
