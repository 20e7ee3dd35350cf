/*
 * Plays the device end of a HID link: a written frame is checked, counted, answered from stored
 * state, and the reply is passed to the transport as an input report. Scripted stalls, write
 * failures and per-type faults are applied on the way through writeReport. One mutex guards all
 * the changing state, and frames go out after it is released, because deliver locks it again.
 * Nothing is accepted or delivered until setTransport has attached a transport.
 */
#include "NvSimHidDevice/SimHidDevice.h"

#include <algorithm>
#include <cstring>

#include "NvCommonLib/FileUtils.h"
#include "NvSimHidDevice/SimHidTransport.h"

namespace nvsim {
namespace {

// Full frames split as 6 header bytes plus up to 1018 of body. A firmware packet spends 2 body
// bytes on its index, which leaves 1016 for data. A version record is 64 + 64 + 1 + 32 = 161
// bytes.
constexpr std::size_t kFullFrame = 1024;
constexpr std::size_t kHeader = 6;
constexpr std::size_t kPacketData = 1016;
constexpr std::size_t kRecordSize = 161;

// Byte sum kept to 16 bits, so it wraps: 300 bytes of 0xFF add up to 76500, which gives 0x2AD4.
std::uint16_t sumOf(const std::uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<std::uint16_t>(sum & 0xFFFF);
}

// Fixed-width field: longer text is cut and shorter text is padded with zeros. Text that fills the
// width has no terminating zero.
void putText(Bytes& out, const std::string& text, std::size_t width) {
    const std::size_t n = std::min(text.size(), width);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), width - n, 0);
}

// Lower-case, two digits per byte (0x0A gives "0a"); the digest comparison in answer depends on
// this form.
std::string hexOf(const Bytes& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

}  // namespace

SimHidDevice::SimHidDevice(SimModel model, std::string name, std::int32_t productId, std::int32_t vendorId)
    : mModel(model),
      mName(std::move(name)),
      mProductId(productId),
      mVendorId(vendorId),
      mReportId(model == SimModel::Heron ? 3 : model == SimModel::Wren ? 4 : 5),
      mFullFrames(model != SimModel::Heron) {}

// Multi-byte fields are little-endian, and both checksum and length cover the body without its
// padding. For Wren, type 0xA2 with body 01 02 gives 04 A2 03 00 02 00 01 02, then zeros up to
// 1024 bytes. It reads const members alone, so it needs no lock and can be called with or without
// it.
Bytes SimHidDevice::frame(std::uint8_t type, const Bytes& body) const {
    Bytes f;
    f.reserve(mFullFrames ? kFullFrame : kHeader + body.size());
    const std::uint16_t sum = sumOf(body.data(), body.size());
    const auto len = static_cast<std::uint16_t>(body.size());
    f.push_back(mReportId);
    f.push_back(type);
    f.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    f.push_back(static_cast<std::uint8_t>(sum >> 8));
    f.push_back(static_cast<std::uint8_t>(len & 0xFF));
    f.push_back(static_cast<std::uint8_t>(len >> 8));
    f.insert(f.end(), body.begin(), body.end());
    if (mFullFrames && f.size() < kFullFrame) f.resize(kFullFrame, 0);
    return f;
}

// With reportId 0 the data already starts with the report id; otherwise the id is put in front, so
// that the checks below see one layout. A success result means the frame was taken, not that it
// was valid or will be answered.
std::int32_t SimHidDevice::writeReport(std::uint8_t reportId, const std::uint8_t* data, std::size_t length) {
    std::vector<Bytes> replies;
    std::shared_ptr<SimHidTransport> detachFrom;
    {
        std::unique_lock lk(mMutex);
        // The type is at data[1] when the report id is part of the data; other writes are not
        // matched against stalls.
        auto stall = reportId == 0 && data && length > 1 ? mStalls.find(data[1]) : mStalls.end();
        if (stall != mStalls.end() && stall->second > 0) {
            --stall->second;
            ++mStalled;
            // Waiting for the round to change, not for a flag, ignores spurious wakeups and means
            // an earlier release does not let a later stall through. The wait gives up the mutex,
            // so other calls can go on meanwhile.
            const auto round = mStallRound;
            mStallCv.wait(lk, [&] { return mStallRound != round; });
            --mStalled;
            if (mStallResult != nvhid::result::kSuccess) return mStallResult;
        }
        // Tested after the stall, since the device may have been unplugged while the write was
        // waiting.
        if (!mPlugged) return nvhid::result::kNoDevice;
        // A scripted failure is used up before the frame is recorded, so the failed write appears
        // in neither frames() nor the counts.
        if (!mWriteFailures.empty()) {
            const auto code = mWriteFailures.front();
            mWriteFailures.pop_front();
            return code;
        }
        Bytes f;
        if (reportId != 0) f.push_back(reportId);
        f.insert(f.end(), data, data + length);
        // Recorded ahead of the checks, so frames() also holds malformed frames.
        mFrames.push_back(f);

        // What the device firmware checks before acting on a frame.
        if (f.size() < kHeader || f[0] != mReportId) {
            // Malformed frames get silence, not an error code, and use up no scripted fault.
            ++mMalformed;
            return nvhid::result::kSuccess;
        }
        const std::size_t n = static_cast<std::size_t>(f[4] | f[5] << 8);
        // This must come before the checksum: it proves that n body bytes are present, so sumOf
        // cannot read past the frame.
        const bool sizeOk = mFullFrames ? f.size() == kFullFrame && n <= kFullFrame - kHeader : f.size() == kHeader + n;
        if (!sizeOk || static_cast<std::uint16_t>(f[2] | f[3] << 8) != sumOf(f.data() + kHeader, n)) {
            ++mMalformed;
            return nvhid::result::kSuccess;
        }
        const std::uint8_t type = f[1];
        ++mCounts[type];
        const Bytes body(f.begin() + kHeader, f.begin() + static_cast<std::ptrdiff_t>(kHeader + n));

        // One queued step is used per well-formed command; an Answer step uses its turn without
        // changing anything.
        std::optional<SimFault> fault;
        auto it = mFaults.find(type);
        if (it != mFaults.end() && !it->second.empty()) {
            fault = it->second.front();
            it->second.pop_front();
        }
        if (fault == SimFault::Detach) {
            // Kept for after the lock is released. The command is counted, but answer is not run,
            // so device state stays as it was.
            detachFrom = mTransport.lock();
        } else {
            // Runs even for NoReply: the command takes effect and just its reply is lost, as when
            // a host must resend a packet that was already stored.
            auto replyBody = answer(type, body);
            if (replyBody && fault != SimFault::NoReply) {
                if (fault == SimFault::WrongAck && replyBody->size() >= 2) {
                    // The first two reply bytes are read as a little-endian index and moved by 7:
                    // 254 becomes 261, sent as 05 01.
                    const int wrong = (replyBody->at(0) | replyBody->at(1) << 8) + 7;
                    (*replyBody)[0] = static_cast<std::uint8_t>(wrong & 0xFF);
                    (*replyBody)[1] = static_cast<std::uint8_t>(wrong >> 8 & 0xFF);
                }
                Bytes reply = frame(type, *replyBody);
                // XOR with a nonzero value changes the low checksum byte whatever it was.
                if (fault == SimFault::BadChecksum) reply[2] ^= 0x5A;
                // Five bytes is one less than the header, so the length field is incomplete.
                if (fault == SimFault::ShortReply) reply.resize(5);
                if (fault == SimFault::Hold) {
                    mHeld.push_back(reply);
                } else {
                    replies.push_back(reply);
                    if (fault == SimFault::Duplicate) replies.push_back(reply);
                }
            }
        }
    }
    if (detachFrom) {
        detachFrom->unplug(shared_from_this());
        return nvhid::result::kSuccess;
    }
    // Outside the locked block because deliver takes the same non-recursive mutex.
    for (auto& r : replies) deliver(r);
    return nvhid::result::kSuccess;
}

// Works out the reply body and applies the command to the device state in the same step. An empty
// optional means silence, while a one-byte zero body is a real reply.
std::optional<Bytes> SimHidDevice::answer(std::uint8_t type, const Bytes& body) {
    switch (type) {
        case 0xA0: {  // version list
            Bytes out;
            // (1024 - 6 - 1) / 161 gives room for 6 records after the leading byte; further
            // records are left out.
            const std::size_t fit = (kFullFrame - kHeader - 1) / kRecordSize;
            const std::size_t count = std::min(mVersions.size(), fit);
            out.push_back(static_cast<std::uint8_t>(mVersions.size()));
            for (std::size_t i = 0; i < count; ++i) {
                const auto& r = mVersions[i];
                putText(out, r.serial, 64);
                putText(out, r.version, 64);
                out.push_back(r.major);
                putText(out, r.name, 32);
            }
            return out;
        }
        // Starts a fresh transfer. The end count and the last digest result are kept from earlier
        // ones.
        case 0xA1:  // firmware begin
            mImage.clear();
            mPacketIndices.clear();
            mExpectedPacket = 1;
            mPacketOrderOk = true;
            return Bytes{0};
        case 0xA2: {  // firmware packet
            if (body.size() < 2) return Bytes{0};
            // Indices start at 1. The index >= 1 test below keeps a first packet numbered 0 from
            // passing as a repeat of a packet that was never stored.
            const int index = body[0] | body[1] << 8;
            mPacketIndices.push_back(index);
            // The last packet again (the host resent it): already stored, acknowledged once more.
            if (index == mExpectedPacket - 1 && index >= 1) return Bytes{body[0], body[1]};
            // A gap or oversized packet is still stored and acknowledged, but the flag stays down
            // until the next 0xA1, so the digest check at the end fails.
            if (index != mExpectedPacket || body.size() - 2 > kPacketData) mPacketOrderOk = false;
            mImage.insert(mImage.end(), body.begin() + 2, body.end());
            mExpectedPacket = index + 1;
            return Bytes{body[0], body[1]};
        }
        case 0xA3: {  // firmware end: the digest of what arrived must match
            ++mEndCount;
            // The body must be the 16 raw digest bytes. The result is recorded even when a forced
            // code replaces the reply.
            mDigestMatched = body.size() == 16 && mPacketOrderOk &&
                             hexOf(body) == MD5Utils::md5Hex(mImage.data(), mImage.size());
            if (mForcedEndCode) return Bytes{*mForcedEndCode};
            return Bytes{static_cast<std::uint8_t>(mDigestMatched ? 1 : 0)};
        }
        case 0xB3:  // light (not the dongle)
            if (mModel == SimModel::Dongle) return std::nullopt;
            // An empty body counts as off.
            mLight = !body.empty() && body[0] != 0;
            return Bytes{0};
        default: break;
    }
    if (mModel != SimModel::Wren) return std::nullopt;
    switch (type) {
        case 0xB6: return Bytes{mUpAnc, mDownAnc, mAncThird};
        case 0xB7:
        case 0xB8:
            // Without a value the level stays unchanged and the reply is 0; otherwise the level is
            // stored whatever result code is configured.
            if (body.empty()) return Bytes{0};
            (type == 0xB7 ? mUpAnc : mDownAnc) = body[0];
            return Bytes{mAncSetResult};
        case 0xBA: return Bytes{mPower, mBatteryState};
        default: return std::nullopt;
    }
}

// Drops the bytes when unplugged. The transport is held by a strong pointer and called after
// unlocking, so its code can call back into this device without deadlock.
void SimHidDevice::deliver(const Bytes& bytes) {
    std::shared_ptr<SimHidTransport> t;
    {
        std::lock_guard lk(mMutex);
        if (!mPlugged) return;
        t = mTransport.lock();
    }
    if (t) t->deliver(shared_from_this(), bytes);
}

// A null transport marks the device as unplugged; writes then return kNoDevice.
void SimHidDevice::setTransport(const std::shared_ptr<SimHidTransport>& transport) {
    std::lock_guard lk(mMutex);
    mTransport = transport;
    mPlugged = transport != nullptr;
}

void SimHidDevice::setVersions(std::vector<SimVersionRecord> records) {
    std::lock_guard lk(mMutex);
    mVersions = std::move(records);
}

// Steps queue up per type and run in the order added, so several calls build a script.
void SimHidDevice::addFault(std::uint8_t type, SimFault fault, int times) {
    std::lock_guard lk(mMutex);
    for (int i = 0; i < times; ++i) mFaults[type].push_back(fault);
}

void SimHidDevice::failWrites(std::int32_t code, int times) {
    std::lock_guard lk(mMutex);
    for (int i = 0; i < times; ++i) mWriteFailures.push_back(code);
}

void SimHidDevice::stallWrites(std::uint8_t type, int times) {
    std::lock_guard lk(mMutex);
    mStalls[type] += times;
}

// Wakes every write now waiting, all with this code. Stalls not yet reached stay armed for the
// next release.
void SimHidDevice::releaseStalledWrites(std::int32_t code) {
    std::lock_guard lk(mMutex);
    mStallResult = code;
    ++mStallRound;
    mStallCv.notify_all();
}

int SimHidDevice::stalledWrites() const {
    std::lock_guard lk(mMutex);
    return mStalled;
}

void SimHidDevice::releaseHeld(std::optional<std::uint8_t> type) {
    std::vector<Bytes> held;
    {
        std::lock_guard lk(mMutex);
        std::vector<Bytes> kept;
        // The type is the second byte of a frame. Both lists keep their order, and released
        // replies leave mHeld even if deliver then drops them.
        for (auto& r : mHeld) (!type || (r.size() > 1 && r[1] == *type) ? held : kept).push_back(std::move(r));
        mHeld.swap(kept);
    }
    for (auto& r : held) deliver(r);
}

std::size_t SimHidDevice::heldCount() const {
    std::lock_guard lk(mMutex);
    return mHeld.size();
}

void SimHidDevice::sendReport(std::uint8_t type, const Bytes& body) { deliver(frame(type, body)); }
void SimHidDevice::sendRaw(const Bytes& bytes) { deliver(bytes); }

void SimHidDevice::forceUpgradeEndCode(std::optional<std::uint8_t> code) {
    std::lock_guard lk(mMutex);
    mForcedEndCode = code;
}

void SimHidDevice::setAnc(std::uint8_t up, std::uint8_t down, std::uint8_t third) {
    std::lock_guard lk(mMutex);
    mUpAnc = up;
    mDownAnc = down;
    mAncThird = third;
}

void SimHidDevice::setBattery(std::uint8_t power, std::uint8_t state) {
    std::lock_guard lk(mMutex);
    mPower = power;
    mBatteryState = state;
}

void SimHidDevice::setAncSetResult(std::uint8_t result) {
    std::lock_guard lk(mMutex);
    mAncSetResult = result;
}

int SimHidDevice::commandCount(std::uint8_t type) const {
    std::lock_guard lk(mMutex);
    auto it = mCounts.find(type);
    return it == mCounts.end() ? 0 : it->second;
}

std::vector<Bytes> SimHidDevice::frames() const {
    std::lock_guard lk(mMutex);
    return mFrames;
}

std::vector<Bytes> SimHidDevice::framesOfType(std::uint8_t type) const {
    std::vector<Bytes> out;
    // frames() locks and returns a copy, so taking the lock here as well would deadlock. The size
    // test is needed because short malformed frames are recorded too.
    for (auto& f : frames()) {
        if (f.size() > 1 && f[1] == type) out.push_back(f);
    }
    return out;
}

int SimHidDevice::malformedFrames() const {
    std::lock_guard lk(mMutex);
    return mMalformed;
}

Bytes SimHidDevice::receivedImage() const {
    std::lock_guard lk(mMutex);
    return mImage;
}

std::vector<int> SimHidDevice::packetIndices() const {
    std::lock_guard lk(mMutex);
    return mPacketIndices;
}

int SimHidDevice::upgradeEndCount() const {
    std::lock_guard lk(mMutex);
    return mEndCount;
}

bool SimHidDevice::lastDigestMatched() const {
    std::lock_guard lk(mMutex);
    return mDigestMatched;
}

std::optional<bool> SimHidDevice::lightOn() const {
    std::lock_guard lk(mMutex);
    return mLight;
}

std::uint8_t SimHidDevice::upAnc() const {
    std::lock_guard lk(mMutex);
    return mUpAnc;
}

std::uint8_t SimHidDevice::downAnc() const {
    std::lock_guard lk(mMutex);
    return mDownAnc;
}

// Devices must be owned by a shared_ptr, since writeReport and deliver use shared_from_this.
std::shared_ptr<SimHidDevice> makeSimHeron(bool secondIdentity) {
    return secondIdentity ? std::make_shared<SimHidDevice>(SimModel::Heron, "heron-2", 0x0160, 0x047F)
                          : std::make_shared<SimHidDevice>(SimModel::Heron, "heron", 0x00A5, 0x1FC9);
}

std::shared_ptr<SimHidDevice> makeSimWren(bool pro) {
    return pro ? std::make_shared<SimHidDevice>(SimModel::Wren, "wren-pro", 0x3650, 0xE2B7)
               : std::make_shared<SimHidDevice>(SimModel::Wren, "wren", 0x364D, 0xE2B7);
}

std::shared_ptr<SimHidDevice> makeSimDongle() {
    return std::make_shared<SimHidDevice>(SimModel::Dongle, "dongle", 0x5442, 0xE2B7);
}

}  // namespace nvsim
