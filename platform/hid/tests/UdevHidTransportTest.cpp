#include <gtest/gtest.h>

#include "NvPlatformHid/HidTransport.h"
#include "nvtest/NvTest.h"

namespace {

// The maker's USB identities (Heron twice, Wren, WrenPro, dongle).
const std::vector<nvhid::HidIdentity> kMakerIds = {
    {0x00A5, 0x1FC9}, {0x0160, 0x047F}, {0x364D, 0xE2B7}, {0x3650, 0xE2B7}, {0x5442, 0xE2B7}};

struct Recorder : nvhid::HidTransportListener {
    int matched = 0;
    void onDeviceMatched(const std::shared_ptr<nvhid::HidDevice>&) override { ++matched; }
    void onDeviceRemoved(const std::shared_ptr<nvhid::HidDevice>&) override {}
    void onInputReport(const std::shared_ptr<nvhid::HidDevice>&, std::uint32_t, const std::uint8_t*,
                       std::size_t) override {}
};

// No device of the maker is plugged into a build machine: the real udev database answers and lists
// none of their identities, and the transport opens, reports nothing and closes cleanly.
TEST(UdevHidTransport, RealDatabaseHoldsNoneOfTheMakersDevices) {
    auto nodes = nvhid::enumerateHidraw();
    ASSERT_TRUE(nodes.has_value());
    for (const auto& n : *nodes) {
        for (const auto& id : kMakerIds) {
            EXPECT_FALSE(n.vendorId == id.vendorID && n.productId == id.productID) << n.devnode;
        }
    }

    auto transport = nvhid::makeUdevHidTransport();
    auto rec = std::make_shared<Recorder>();
    EXPECT_EQ(transport->open(kMakerIds, rec), nvhid::result::kSuccess);
    nvtest::spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(transport->devices().empty());
    EXPECT_EQ(rec->matched, 0);
    transport->close();
}

}  // namespace
