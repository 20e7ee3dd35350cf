#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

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

// A node that cannot be opened is no usable device: the transport does not report it as matched
// (every command to it would only time out).
TEST(UdevHidTransport, NodeThatCannotBeOpenedIsNotADevice) {
    nvtest::TempDir dir;
    const std::string file = dir.file("hidraw-stand-in");
    nvtest::writeFile(file, "");
    ASSERT_EQ(::mkdir(dir.file("a-folder").c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string devnode;
        bool opens;
    };
    const Case cases[] = {
        {"missing node", dir.file("hidraw99"), false},
        {"not a character node one can write", dir.file("a-folder"), false},
        {"a node that opens", file, true},
    };
    for (const auto& c : cases) {
        auto dev = nvhid::openHidraw({c.devnode, "/sys/x", 0xE2B7, 0x364D});
        EXPECT_EQ(dev != nullptr, c.opens) << c.name;
        if (dev) {
            const std::uint8_t report[] = {4, 0xA0, 0, 0, 0, 0};
            EXPECT_EQ(dev->writeReport(0, report, sizeof report), nvhid::result::kSuccess);
            EXPECT_EQ(dev->path(), c.devnode);
        }
    }
    EXPECT_EQ(nvtest::readFile(file).size(), 6u);
}

// The log line names the device and, when rights are missing, the udev rule and how to load it.
TEST(UdevHidTransport, OpenFailureText) {
    const nvhid::HidrawNode node{"/dev/hidraw3", "/sys/x", 0xE2B7, 0x364D};
    struct Case {
        int error;
        bool namesTheRule;
    };
    for (const auto& c : {Case{EACCES, true}, Case{EPERM, true}, Case{ENOENT, false}, Case{EBUSY, false}}) {
        const std::string text = nvhid::hidrawOpenFailure(node, c.error);
        EXPECT_NE(text.find("/dev/hidraw3"), std::string::npos) << text;
        EXPECT_NE(text.find("e2b7:364d"), std::string::npos) << text;
        EXPECT_NE(text.find(std::strerror(c.error)), std::string::npos) << text;
        EXPECT_EQ(text.find("70-cantoradesk-devices.rules") != std::string::npos, c.namesTheRule) << text;
        EXPECT_EQ(text.find("udevadm control --reload-rules && udevadm trigger") != std::string::npos, c.namesTheRule)
            << text;
    }
}

}  // namespace
