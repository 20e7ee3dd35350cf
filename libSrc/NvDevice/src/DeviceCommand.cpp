/*
 * Builds and reads the frames exchanged with the devices. A frame is a six-byte header (report id,
 * type, checksum and body length, the last two being 16 bits with the low byte first) followed by
 * the body. generateFrame wraps outgoing bodies, with firmwarePacket making the body for a piece
 * of firmware; checkReceivedFrame takes incoming bytes apart, while parseVersionList and
 * feedAckIndex read replies at fixed offsets of the whole frame. The functions share no state, so
 * they can be called in any order.
 */
#include "NvDevice/DeviceCommand.h"

#include <glib.h>

#include <algorithm>

#include "NvCommonLib/NvLog.h"

namespace {

// A NUL-padded text field, decoded as UTF-8 with the NULs removed; absent when it is not UTF-8.
std::optional<std::string> textField(const std::uint8_t* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    std::erase(s, '\0');
    // GLib's check also rejects NUL bytes, so the padding has to be gone before it runs.
    if (!g_utf8_validate_len(s.data(), s.size(), nullptr)) return std::nullopt;
    return s;
}

// Each search resumes where the last match was cut out, so "v.v.1" without "v." ends as "1".
// `what` must not be empty: an empty text matches everywhere and the loop would not end.
void eraseAll(std::string& s, const std::string& what) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
}

}  // namespace

std::string printType(std::uint8_t type) {
    switch (type) {
        case TYPE_GET_VERSION: return "TYPE_GET_VERSION";
        case TYPE_UPGRADE_BEGIN: return "TYPE_UPGRADE_BEGIN";
        case TYPE_UPGRADE_FEED: return "TYPE_UPGRADE_FEED";
        case TYPE_UPGRADE_END: return "TYPE_UPGRADE_END";
        case TYPE_UPGRADE_END_REPORT: return "TYPE_UPGRADE_END_REPORT";
        case TYPE_SET_PARAMETER: return "TYPE_SET_PARAMETER";
        case TYPE_GET_PARAMETER: return "TYPE_GET_PARAMETER";
        case TYPE_REPORT_START: return "TYPE_REPORT_START";
        case TYPE_SET_LIGHT_STATE: return "TYPE_SET_LIGHT_STATE";
        case TYPE_REPORT_CASCADE_CHANGE: return "TYPE_REPORT_CASCADE_CHANGE";
        default: return "type = " + std::to_string(type);
    }
}

// The byte sum modulo 65536: FF 02 gives 257, and an empty body gives 0.
std::uint16_t frameChecksum(const std::uint8_t* body, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += body[i];
    return static_cast<std::uint16_t>(sum & 0xFFFF);
}

// A body over FRAME_BODY_MAX yields an empty frame, the only sign of failure. For the body 01 FF
// the sum is 0x0100 and the length 2, so the header ends in 00 01 02 00.
Bytes generateFrame(std::uint8_t reportId, std::uint8_t type, const Bytes& body, bool fullSize) {
    if (body.size() > FRAME_BODY_MAX) return {};
    const std::uint16_t sum = frameChecksum(body.data(), body.size());
    const auto len = static_cast<std::uint16_t>(body.size());
    Bytes frame{reportId,
                type,
                static_cast<std::uint8_t>(sum & 0xFF),
                static_cast<std::uint8_t>(sum >> 8),
                static_cast<std::uint8_t>(len & 0xFF),
                static_cast<std::uint8_t>(len >> 8)};
    frame.insert(frame.end(), body.begin(), body.end());
    // The padding comes after the sum and the length are fixed, so neither counts it.
    if (fullSize) frame.resize(FRAME_FULL_SIZE, 0);
    return frame;
}

// `out` is filled only on OK and may be null. A wrong checksum still returns OK with
// checksumMatches false, so the caller has to look at that flag.
FrameCheck checkReceivedFrame(const std::uint8_t* data, std::size_t length, std::uint8_t reportId,
                              ReceivedFrame* out) {
    if (!data || length < FRAME_HEADER_SIZE) return FrameCheck::TOO_SHORT;
    if (data[0] != reportId) return FrameCheck::BAD_HEADER;
    ReceivedFrame f;
    f.type = data[1];
    f.checksum = static_cast<std::uint16_t>(data[2] | data[3] << 8);
    // Read as signed: 0x8000 and above turn negative and leave the body empty, just as 0 does.
    const auto declared = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[4] | data[5] << 8));
    std::size_t n = 0;
    if (declared > 0) {
        // A length beyond what arrived is cut down: 10 declared with 2 bytes after the header
        // gives a 2-byte body.
        n = std::min<std::size_t>(static_cast<std::size_t>(declared), length - FRAME_HEADER_SIZE);
        f.body = Bytes(data + FRAME_HEADER_SIZE, data + FRAME_HEADER_SIZE + n);
    }
    f.checksumMatches = frameChecksum(data + FRAME_HEADER_SIZE, n) == f.checksum;
    if (out) *out = std::move(f);
    return FrameCheck::OK;
}

std::string hexDataText(const Bytes& data) {
    const std::string hex = HexUtils::HexString(data);
    std::string out = "<";
    // Eight hex digits are four bytes, so 01 02 03 04 05 becomes "<01020304 05>".
    for (std::size_t i = 0; i < hex.size(); i += 8) {
        if (i) out += ' ';
        out += hex.substr(i, 8);
    }
    return out + ">";
}

Bytes firmwarePacket(std::int16_t index, const std::uint8_t* chunk, std::size_t length) {
    // Sized once: the packet is the index and the chunk, nothing grows afterwards.
    Bytes body(2 + (chunk ? length : 0));
    // Going through unsigned keeps the shifts below well defined; 258 is written as 02 01.
    const auto u = static_cast<std::uint16_t>(index);
    body[0] = static_cast<std::uint8_t>(u & 0xFF);
    body[1] = static_cast<std::uint8_t>(u >> 8);
    if (chunk) std::copy(chunk, chunk + length, body.begin() + 2);
    return body;
}

// Rounds up, so a partly filled last packet counts as one; an empty image needs 0.
std::int64_t firmwarePacketCount(std::size_t imageSize) {
    return static_cast<std::int64_t>((imageSize + UPGRADE_PACKET_DATA_SIZE - 1) / UPGRADE_PACKET_DATA_SIZE);
}

// A sent feed frame carries its index where the acknowledgement does, right after the header, so
// one reader serves both. The size check comes first because both index bytes must exist.
std::optional<std::int16_t> sentPacketIndex(const Bytes& frame) {
    if (frame.size() < FRAME_HEADER_SIZE + 2 || frame[1] != TYPE_UPGRADE_FEED) return std::nullopt;
    return feedAckIndex(frame);
}

std::int16_t feedAckIndex(const Bytes& frame) {
    return static_cast<std::int16_t>(frameByte(frame, 6) | frameByte(frame, 7) << 8);
}

std::string replyText(std::uint8_t type, const Bytes& frame, const std::optional<Bytes>& body) {
    std::string text = "recv <<< " + printType(type);
    const std::string bodyText = body ? hexDataText(*body) : "(null)";
    switch (type) {
        case TYPE_GET_VERSION:
            return text + ", count = " + std::to_string(frameByte(frame, FRAME_HEADER_SIZE)) + ", " + bodyText;
        case TYPE_UPGRADE_FEED: return text + ", pkgIndex = " + std::to_string(feedAckIndex(frame)) + ", " + bodyText;
        case TYPE_UPGRADE_END:
        case TYPE_REPORT_START:
        case TYPE_SET_LIGHT_STATE: return text + ", code = " + std::to_string(frameByte(frame, 6)) + ", " + bodyText;
        default: return text;
    }
}

// "v.1.2 [abc]" becomes "1.2": the prefix goes, then everything from the bracket on, then the
// spaces. Text without a bracket is logged and returned with its spaces kept.
std::string replaceVersion(const std::optional<std::string>& version) {
    if (!version) return "";
    std::string v = *version;
    std::erase(v, '\0');
    eraseAll(v, "v.");
    const auto bracket = v.find('[');
    if (bracket == std::string::npos) {
        NVLOG_LW("INVALID version: %s", v.c_str());
        return v;
    }
    v.erase(bracket);
    std::erase(v, ' ');
    return v;
}

DeviceInfoList parseVersionList(const Bytes& frame) {
    DeviceInfoList list;
    const std::size_t count = frameByte(frame, FRAME_HEADER_SIZE);
    // The count byte comes from the device, so the walk is also bounded by the full frame size
    // and, in the loop, by the bytes present; a record cut short is skipped.
    const std::size_t end = std::min(7 + VERSION_RECORD_SIZE * count, FRAME_FULL_SIZE);
    for (std::size_t off = 7; off < end && off + VERSION_RECORD_SIZE <= frame.size(); off += VERSION_RECORD_SIZE) {
        const std::uint8_t* rec = frame.data() + off;
        // Within a record: serial at 0, version at 64, the major flag at 128, name at 129.
        const auto serial = textField(rec, 64);
        const auto version = textField(rec + 64, 64);
        const auto name = textField(rec + 129, 32);
        auto info = std::make_shared<DeviceInfo>();
        info->mVersion = replaceVersion(version);
        info->mDeviceName = name.value_or("");
        info->mSN = serial.value_or("");
        info->isMajor = rec[128] == 1;
        list.push_back(info);
        NVLOG_LI("device version info: %s, originVer:%s", info->toJson().c_str(), version.value_or("(null)").c_str());
    }
    return list;
}
