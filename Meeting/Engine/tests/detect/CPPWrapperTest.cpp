// USB names and identities by vendor and product id, over a scripted registry and over udev.
#include <gtest/gtest.h>

#include <thread>

#include "FakeUsbRegistry.h"
#include "NvCommonLib/NvNotificationCenter.h"

namespace {

class CPPWrapperTest : public ::testing::Test {
protected:
    void SetUp() override { CPPWrapper::setRegistry(registry); }
    void TearDown() override { CPPWrapper::setRegistry(nullptr); }

    std::shared_ptr<FakeUsbRegistry> registry = std::make_shared<FakeUsbRegistry>();
};

TEST_F(CPPWrapperTest, ProductNameOfTheFirstMatchingDevice) {
    UsbDeviceRecord noName = usbRecord(0x1111, 0x2222, 0x01300000, std::nullopt);
    noName.serialNumber = "SN-7";
    noName.releaseNumber = 0x0123;
    UsbDeviceRecord noLocation = usbRecord(0x3333, 0x4444, 0, "Unplaced");
    const std::string longName = std::string(124, 'a') + "转写";  // 130 bytes: the second character does not fit
    registry->setDevices({
        usbRecord(0x0BDA, 0x5411, 0x01100000, "Hub"),
        usbRecord(0x2E7E, 0x0801, 0x01200000, "Conference Cam"),
        usbRecord(0x2E7E, 0x0801, 0x01400000, "Second Cam"),
        noName,
        noLocation,
        usbRecord(0x3333, 0x4444, 0x01500000, "Placed"),
        usbRecord(0x5555, 0x6666, 0x01600000, longName),
    });
    struct Case {
        std::int64_t pid, vid;
        std::string name;
    };
    const std::vector<Case> cases = {
        {0x0801, 0x2E7E, "Conference Cam"},  // two with the ids: the first in registry order
        {0x5411, 0x0BDA, "Hub"},
        {0x0801, 0x0BDA, ""},                // ids of two different devices
        {0x9999, 0x9999, ""},                // nothing attached
        {0x2222, 0x1111, ""},                // attached without a product name
        {0x4444, 0x3333, "Placed"},          // the first one has no location: not counted
        {0x0801 | (std::int64_t{7} << 32), 0x2E7E | (std::int64_t{9} << 32), "Conference Cam"},  // low 32 bits
        {0x6666, 0x5555, std::string(124, 'a') + "转"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CPPWrapper::getUSBDeviceNameWith(c.pid, c.vid), c.name) << std::hex << c.vid << ":" << c.pid;
    }
    // The device without a name still has its release and serial number.
    EXPECT_EQ(CPPWrapper::getReleaseNumber(0x1111, 0x2222), "1.23");
    EXPECT_EQ(CPPWrapper::getSerialNumber(0x1111, 0x2222), "SN-7");
    EXPECT_EQ(CPPWrapper::getReleaseNumber(0x2E7E, 0x0801), "");
    EXPECT_EQ(CPPWrapper::getLocationId(0x2E7E, 0x0801), 0x01200000u);
    EXPECT_EQ(CPPWrapper::getLocationId(0x9999, 0x9999), 0u);
    EXPECT_TRUE(CPPWrapper::isDevicePresent(0x01400000u));
    EXPECT_FALSE(CPPWrapper::isDevicePresent(0x01700000u));
    EXPECT_EQ(CPPWrapper::listUSBDevices().size(), 7u);
}

TEST_F(CPPWrapperTest, DevicesByPortAndHub) {
    UsbDeviceRecord a = usbRecord(0x2E7E, 0x0801, 0x01210000, "A");
    a.portNumber = 1;
    a.parentVendorId = 0x0BDA;
    a.parentProductId = 0x5411;
    UsbDeviceRecord b = usbRecord(0x2E7E, 0x0801, 0x01300000, "B");
    b.portNumber = 3;
    registry->setDevices({a, b});
    EXPECT_EQ(CPPWrapper::devicesWith(0x2E7E, 0x0801, -1, 0, 0), 2);
    EXPECT_EQ(CPPWrapper::devicesWith(0x2E7E, 0x0801, 1, 0, 0), 1);
    EXPECT_EQ(CPPWrapper::devicesWith(0x2E7E, 0x0801, -1, 0x0BDA, 0x5411), 1);
    EXPECT_EQ(CPPWrapper::devicesWith(0x2E7E, 0x0801, 3, 0x0BDA, 0), 0);
}

TEST_F(CPPWrapperTest, WaitingForADeviceToBePluggedIn) {
    // Already there.
    registry->setDevices({usbRecord(0x2E7E, 0x0801, 0x01200000, "Cam")});
    EXPECT_EQ(CPPWrapper::waitForUSBDevice(0x2E7E, 0x0801, 0, std::chrono::seconds(10)), 0x01200000u);

    // Plugged in while waiting; a device with other ids, or at another location, does not count.
    registry->setDevices({});
    std::thread plugger([&] {
        registry->plug(usbRecord(0x2E7E, 0x0801, 0x01300000, "Elsewhere"));
        registry->plug(usbRecord(0x1111, 0x2222, 0x01400000, "Other"));
        registry->plug(usbRecord(0x2E7E, 0x0801, 0x01500000, "Cam"));
    });
    EXPECT_EQ(CPPWrapper::waitForUSBDevice(0x2E7E, 0x0801, 0x01500000, std::chrono::seconds(10)), 0x01500000u);
    plugger.join();

    // Nothing comes: the time-out; cancelled: at once.
    EXPECT_EQ(CPPWrapper::waitForUSBDevice(0x9999, 0x9999, 0, std::chrono::milliseconds(100)), 0u);
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        NvNotificationCenter::defaultCenter().post("On_TestCancel");
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CPPWrapper::waitForUSBDevice(0x9999, 0x9999, 0, std::chrono::seconds(60)), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    canceller.join();

    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(CPPWrapper::waitForLocationId(0x01700000, std::chrono::seconds(60), cancelled), -2);
    EXPECT_EQ(CPPWrapper::waitForLocationId(0x01500000, std::chrono::seconds(1)), 0);
    EXPECT_EQ(CPPWrapper::waitForLocationId(0x01700000, std::chrono::milliseconds(900)), -1);  // whole seconds: 0
}

// The cancel observer wakes only the wait it belongs to, and only while it observes.
TEST(NotificationScanUSBTest, CancelWakesTheObservedWaitOnly) {
    MyUSBData observed;
    MyUSBData other;
    auto scan = std::make_shared<NotificationScanUSB>();
    scan->AddNotificationToCenter(&observed);
    NvNotificationCenter::defaultCenter().post("Some_OtherNotification");
    EXPECT_FALSE(observed.semaphore.try_acquire());
    NvNotificationCenter::defaultCenter().post("On_TestCancel");
    EXPECT_TRUE(observed.semaphore.try_acquire());
    EXPECT_FALSE(other.semaphore.try_acquire());

    scan->RemoveNotificationToCenter();
    NvNotificationCenter::defaultCenter().post("On_TestCancel");
    EXPECT_FALSE(observed.semaphore.try_acquire());
    scan->OnEngineNotification();  // a notification that was already on its way
    EXPECT_FALSE(observed.semaphore.try_acquire());
    EXPECT_EQ(observed.foundLocationId.load(), 0u);
}

TEST(CPPWrapperHex, TextAndNumbers) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"0", 0}, {"ff", 255}, {"FF", 255}, {"2e7E", 0x2E7E}, {"12g4", 0x12}, {"", 0}};
    for (const auto& [text, n] : cases) EXPECT_EQ(CPPWrapper::hexTextToNumber(text), n) << text;
    EXPECT_EQ(CPPWrapper::numberToHexText(0), "0");
    EXPECT_EQ(CPPWrapper::numberToHexText(0x2e7e), "2E7E");
    EXPECT_EQ(CPPWrapper::numberToHexText(0x123456789AB), "3456789AB");
}

// The system's own registry: whatever is attached, the look-up answers and ids nobody has give "".
TEST(CPPWrapperUdev, SystemRegistryAnswers) {
    CPPWrapper::setRegistry(nullptr);
    const auto devices = UdevUsbRegistry().devices();
    for (const auto& d : devices) {
        EXPECT_NE(d.name, "");
        if (d.productName && d.locationId != 0) {
            EXPECT_FALSE(CPPWrapper::getUSBDeviceNameWith(d.productId, d.vendorId).empty()) << d.name;
        }
    }
    EXPECT_EQ(CPPWrapper::getUSBDeviceNameWith(0xFFFE, 0xFFFE), "");
}

}  // namespace
