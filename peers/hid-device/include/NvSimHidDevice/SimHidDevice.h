#pragma once
// Simulated HID devices of the maker: they take the host's command frames through writeReport and
// answer them through their transport as input reports, like the hardware. Each model answers its
// own commands (version list, light, noise cancellation, battery, firmware begin/feed/end with an
// MD5 check of the image received). Faults can be scripted per command type.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NvPlatformHid/HidTransport.h"

namespace nvsim {

using Bytes = std::vector<std::uint8_t>;

class SimHidTransport;

struct SimVersionRecord {
    std::string serial;
    std::string version;
    std::uint8_t major = 1;
    std::string name;
};

enum class SimFault {
    Answer,       // no fault: answered as usual (a step in a script of faults)
    NoReply,      // the command is swallowed
    Hold,         // the reply is kept until releaseHeld()
    Duplicate,    // the reply comes twice
    BadChecksum,  // the reply's checksum field is wrong
    WrongAck,     // a firmware packet is acknowledged with another index
    Detach,       // the device is unplugged instead of answering
    ShortReply,   // the reply is cut to 5 bytes
};

// Heron: report id 3, frames of exactly 6 + body bytes, version, firmware and light.
// Wren: report id 4, 1024-byte frames, also noise cancellation and battery. Dongle: report id 5,
// 1024-byte frames, version and firmware only.
enum class SimModel { Heron, Wren, Dongle };

class SimHidDevice : public nvhid::HidDevice, public std::enable_shared_from_this<SimHidDevice> {
public:
    SimHidDevice(SimModel model, std::string name, std::int32_t productId, std::int32_t vendorId);
    ~SimHidDevice() override = default;

    std::int32_t productId() const override { return mProductId; }
    std::int32_t vendorId() const override { return mVendorId; }
    std::string path() const override { return "sim:" + mName; }
    std::int32_t writeReport(std::uint8_t reportId, const std::uint8_t* data, std::size_t length) override;

    // Scripting (any thread).
    void setVersions(std::vector<SimVersionRecord> records);
    // The next `times` commands of the type meet the fault.
    void addFault(std::uint8_t type, SimFault fault, int times = 1);
    // The next `times` writes fail with the code and reach nobody.
    void failWrites(std::int32_t code, int times = 1);
    // The next `times` writes of the type stop inside writeReport (as on a device that does not take
    // its report) until releaseStalledWrites(), which lets them fail with the code or, with kSuccess,
    // go through.
    void stallWrites(std::uint8_t type, int times = 1);
    void releaseStalledWrites(std::int32_t code);
    int stalledWrites() const;
    // Delivers the replies kept by Hold (of one type only, when given), in order.
    void releaseHeld(std::optional<std::uint8_t> type = std::nullopt);
    std::size_t heldCount() const;
    // An unrequested frame of the type (a report) / raw bytes as an input report.
    void sendReport(std::uint8_t type, const Bytes& body);
    void sendRaw(const Bytes& bytes);
    // The firmware end answers this code instead of the digest check.
    void forceUpgradeEndCode(std::optional<std::uint8_t> code);
    void setAnc(std::uint8_t up, std::uint8_t down, std::uint8_t third);
    void setBattery(std::uint8_t power, std::uint8_t state);
    void setAncSetResult(std::uint8_t result);

    // Observation.
    int commandCount(std::uint8_t type) const;
    std::vector<Bytes> frames() const;  // every frame written, in order
    std::vector<Bytes> framesOfType(std::uint8_t type) const;
    int malformedFrames() const;        // frames with a wrong size, header or checksum
    Bytes receivedImage() const;
    std::vector<int> packetIndices() const;
    int upgradeEndCount() const;
    bool lastDigestMatched() const;
    std::optional<bool> lightOn() const;
    std::uint8_t upAnc() const;
    std::uint8_t downAnc() const;

    // A frame of this model: report id, type, checksum, length, body (padded for full frames).
    Bytes frame(std::uint8_t type, const Bytes& body) const;
    std::uint8_t reportId() const { return mReportId; }

private:
    // The reply body to a command, or nothing when the model does not answer it. Called with the lock held.
    std::optional<Bytes> answer(std::uint8_t type, const Bytes& body);

    friend class SimHidTransport;
    void setTransport(const std::shared_ptr<SimHidTransport>& transport);
    void deliver(const Bytes& bytes);

    const SimModel mModel;
    const std::string mName;
    const std::int32_t mProductId;
    const std::int32_t mVendorId;
    const std::uint8_t mReportId;
    const bool mFullFrames;

    mutable std::mutex mMutex;
    std::weak_ptr<SimHidTransport> mTransport;
    bool mPlugged = false;
    std::vector<SimVersionRecord> mVersions;
    std::map<std::uint8_t, std::deque<SimFault>> mFaults;
    std::deque<std::int32_t> mWriteFailures;
    std::map<std::uint8_t, int> mStalls;
    std::condition_variable mStallCv;
    int mStalled = 0;
    std::uint64_t mStallRound = 0;
    std::int32_t mStallResult = nvhid::result::kSuccess;
    std::vector<Bytes> mHeld;
    std::vector<Bytes> mFrames;
    std::map<std::uint8_t, int> mCounts;
    int mMalformed = 0;

    Bytes mImage;
    std::vector<int> mPacketIndices;
    int mExpectedPacket = 1;
    bool mPacketOrderOk = true;
    int mEndCount = 0;
    bool mDigestMatched = false;
    std::optional<std::uint8_t> mForcedEndCode;
    std::optional<bool> mLight;
    std::uint8_t mUpAnc = 3, mDownAnc = 4, mAncThird = 5;
    std::uint8_t mPower = 85, mBatteryState = 1;
    std::uint8_t mAncSetResult = 1;
};

// The three models. Heron and Wren take their first identity unless told otherwise.
std::shared_ptr<SimHidDevice> makeSimHeron(bool secondIdentity = false);
std::shared_ptr<SimHidDevice> makeSimWren(bool pro = false);
std::shared_ptr<SimHidDevice> makeSimDongle();

}  // namespace nvsim
