// The firmware upgrade of NvBaseDevice: begin, the feed of the image packet by packet, end, and
// the listener's notices.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvDevice/NvBaseDevice.h"

// Queues one notice for the main queue. Listener and device are held weakly, so a pending notice
// keeps neither alive and is dropped if the listener has gone. With `forget` the stored listener
// is cleared after the call, which makes this the last notice it gets from this upgrade.
void NvBaseDevice::postUpgrade(const std::shared_ptr<HIDUpgradeProtocol>& listener,
                               std::function<void(HIDUpgradeProtocol&)> call, bool forget) {
    if (!listener) return;
    std::weak_ptr<HIDUpgradeProtocol> weakListener = listener;
    std::weak_ptr<NvBaseDevice> weakSelf = weak_from_this();
    MainQueue::post([weakListener, weakSelf, call, forget] {
        auto l = weakListener.lock();
        if (!l) return;
        call(*l);
        if (!forget) return;
        if (auto self = weakSelf.lock()) {
            std::lock_guard lk(self->mLock);
            // Compared first, because a new upgrade may have stored another listener while this
            // notice was queued.
            if (self->mUpgradeProtocol.lock() == l) self->mUpgradeProtocol.reset();
        }
    });
}

void NvBaseDevice::failUpgrade(bool forget) {
    auto listener = upgradeProtocol();
    // One upgrade fails once: an end sent after a broken feed is not reported a second time.
    if (mFailureReported.exchange(true)) {
        // A repeated failure stays silent, but the listener still has to be let go when the
        // upgrade is over.
        if (forget) {
            std::lock_guard lk(mLock);
            mUpgradeProtocol.reset();
        }
        return;
    }
    postUpgrade(listener, &HIDUpgradeProtocol::onUpgradeFailed, forget);
}

void NvBaseDevice::upgradeStart(const std::shared_ptr<HIDUpgradeProtocol>& listener) {
    NVLOG_LI("%s", "upgradeStart begin");
    std::weak_ptr<HIDUpgradeProtocol> weak = listener;
    dispatchCommand(
        [this, weak](std::uint64_t gen) {
            NVLOG_LI("%s", "upgradeStart exec");
            // Stored when the command runs, not when it is queued, so work queued earlier still
            // reports to the listener before it.
            withLock([&] { mUpgradeProtocol = weak; });
            // Cleared for each new upgrade; otherwise a failure of the last one would silence this
            // one's.
            mFailureReported = false;
            postUpgrade(weak.lock(), &HIDUpgradeProtocol::onUpgradeStart, false);
            sendAndWait(gen, TYPE_UPGRADE_BEGIN, generate(TYPE_UPGRADE_BEGIN, {}), "TYPE_UPGRADE_BEGIN",
                        DEFAULT_MAX_RETRY, true);
        },
        [this, weak] { postUpgrade(weak.lock(), &HIDUpgradeProtocol::onUpgradeFailed, false); });
}

void NvBaseDevice::upgradeFeedFile(const std::string& path) {
    std::error_code ec;
    std::optional<Bytes> image;
    if (std::filesystem::is_regular_file(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened leaves no image and counts as a failure, while an empty
        // one gives an empty image.
        if (in.good() || in.eof()) image = std::move(bytes);
    }
    if (!image) {
        // Reported in order behind the upgrade begin, which sets the listener.
        NVLOG_LW("cannot read the firmware file %s", path.c_str());
        dispatchCommand([this](std::uint64_t) { failUpgrade(false); },
                        [this] { failUpgrade(false); });
        return;
    }
    upgradeFeedData(std::move(*image));
}

void NvBaseDevice::upgradeFeedData(Bytes image) {
    NVLOG_LI("%s", "upgradeFeedData begin");
    mPkgIndex = 0;
    dispatchCommand([this, image = std::move(image)](std::uint64_t gen) mutable { feed(gen, std::move(image)); },
                    [this] { failUpgrade(false); });
}

// Sends the image one packet at a time, each waiting for its acknowledgement before the next
// leaves. `gen` is the generation the command was started under; once it changes, the loop stops
// and the upgrade counts as failed. An empty image sends nothing and reports nothing.
void NvBaseDevice::feed(std::uint64_t gen, Bytes image) {
    NVLOG_LI("%s", "upgradeFeedData exec");
    mIsUpgrading = true;
    const std::int64_t count = firmwarePacketCount(image.size());
    std::size_t offset = 0;
    bool failed = false;
    auto stillOn = [&] { return mIsUpgrading && mIsConnected && generation() == gen; };
    auto fail = [&] {
        failed = true;
        failUpgrade(false);
    };
    while (offset < image.size() && stillOn()) {
        const std::size_t chunk = std::min(UPGRADE_PACKET_DATA_SIZE, image.size() - offset);
        // Numbering starts at 1, as upgradeFeedData sets the index to 0, so the last packet's
        // index equals `count` in the progress notice.
        const auto index = static_cast<std::int16_t>(mPkgIndex + 1);
        // The next packet leaves no sooner than 16 ms after the previous one.
        if (offset > 0) {
            // In milliseconds: sent at 100 and now 106 leaves 10 to wait. A slow acknowledgement
            // makes it negative and there is no sleep.
            const double wait = mSendTime + PACKET_PACING_MS - getCurrentTime();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(wait * 1000)));
        }
        const Bytes body = firmwarePacket(index, image.data() + offset, chunk);
        mSendTime = getCurrentTime();
        // Only the acknowledgement of this very packet ends the wait (a late one of an earlier,
        // resent packet is ignored); anything else that ends it ends the upgrade.
        const CommandEnd end = sendAndWait(gen, TYPE_UPGRADE_FEED, generate(TYPE_UPGRADE_FEED, body),
                                           "upgradeFeed-" + std::to_string(index), DEFAULT_MAX_RETRY, true);
        mPkgIndex = index;
        offset += chunk;
        // Checked again after the wait, since a detach or reset may have come while it blocked; no
        // progress is reported then.
        if (end != CommandEnd::ANSWERED || !stillOn()) {
            fail();
            break;
        }
        postUpgrade(upgradeProtocol(), [index, count](HIDUpgradeProtocol& l) { l.onUpgradeProgress(index, count); },
                    false);
    }
    // Stopped before the whole image went out (detach, reset): the upgrade has failed.
    if (!failed && offset < image.size()) fail();
    // After a reset the flag may already belong to a newer feed, so it is left alone.
    if (generation() == gen) mIsUpgrading = false;
}

void NvBaseDevice::upgradeEnd(const std::string& md5) {
    NVLOG_LI("upgradeEnd begin: %s", md5.c_str());
    dispatchCommand(
        [this, md5](std::uint64_t gen) {
            NVLOG_LI("%s", "upgradeEnd exec");
            std::string upper = md5;
            // toupper is undefined for negative values, hence the unsigned char.
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
            auto digest = HexUtils::Hex2Data(upper);
            // 32 hex digits make the 16 bytes; anything else fails the upgrade without sending an
            // end.
            if (!digest || digest->size() != 16) {
                NVLOG_LW("upgradeEnd: not an MD5 digest: %s", md5.c_str());
                failUpgrade(true);
                return;
            }
            sendAndWait(gen, TYPE_UPGRADE_END, generate(TYPE_UPGRADE_END, *digest), "TYPE_UPGRADE_END",
                        DEFAULT_MAX_RETRY, true);
        },
        [this] { failUpgrade(true); });
}

// Code 1 means the device accepted the image: the listener hears of the reboot and is then
// forgotten. Any other code fails the upgrade.
void NvBaseDevice::onUpgradeEndReply(std::uint8_t code) {
    if (code == 1) {
        postUpgrade(upgradeProtocol(), &HIDUpgradeProtocol::onUpgradeRebooting, true);
        return;
    }
    // The exchange lets only one caller see the flag set, so the reset runs once even if two
    // replies arrive.
    if (mIsUpgrading.exchange(false)) {
        reset();
        // Only a device that is still connected can answer, so only then is the watchdog started
        // again.
        if (isConnected()) startWatchdog();
    }
    failUpgrade(true);
}

