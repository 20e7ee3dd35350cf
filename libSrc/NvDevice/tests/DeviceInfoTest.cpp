/*
 * Builds device records with a few fields set and checks which of them reach the dictionary and
 * JSON forms, where an unset value must stay distinct from a real zero. Each table row fills a
 * fresh record through its own function and compares both forms with one expected dictionary. The
 * other cases cover the name length that makes a record valid, the layout of a HID identity and
 * the state enums as hash set keys.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "NvDevice/DeviceInfo.h"

namespace {

TEST(DeviceInfo, DictionaryKeepsOnlyKnownValues) {
    struct Case {
        const char* name;
        void (*fill)(DeviceInfo&);
        nlohmann::json dict;
    };
    // The zero rule differs by field: upANC, downANC and mPower appear as 0 once set, while a zero
    // batteryState or mDiskSize is left out. "major" stands in each expected dictionary as the
    // number 0 or 1, which the JSON library does not treat as equal to a boolean.
    const Case cases[] = {
        {"new record", [](DeviceInfo&) {}, {{"major", 0}}},
        {"zero ANC levels are values", [](DeviceInfo& d) { d.upANC = 0; d.downANC = 0; },
         {{"upANC", 0}, {"downANC", 0}, {"major", 0}}},
        {"an empty battery reads power 0", [](DeviceInfo& d) { d.mPower = 0; }, {{"power", 0}, {"major", 0}}},
        {"battery state 0 is unknown", [](DeviceInfo& d) { d.batteryState = 0; d.mPower = 85; },
         {{"power", 85}, {"major", 0}}},
        {"disk sizes only when positive", [](DeviceInfo& d) { d.mDiskSize = 0; d.mDiskAvailableSize = 5; },
         {{"available", 5}, {"major", 0}}},
        {"everything",
         [](DeviceInfo& d) {
             d.mDeviceName = "Wren";
             d.mSN = "SN1";
             d.mVersion = "1.2.0";
             d.mMac = "00:11";
             d.mPower = 50;
             d.mDiskSize = 1024;
             d.mDiskAvailableSize = 512;
             d.upANC = 3;
             d.downANC = 4;
             d.batteryState = 1;
             d.isMajor = true;
         },
         {{"name", "Wren"}, {"sn", "SN1"}, {"version", "1.2.0"}, {"mac", "00:11"}, {"power", 50}, {"total", 1024},
          {"available", 512}, {"upANC", 3}, {"downANC", 4}, {"batteryState", 1}, {"major", 1}}},
    };
    for (const auto& c : cases) {
        DeviceInfo d;
        c.fill(d);
        EXPECT_EQ(d.toDict(), c.dict) << c.name;
        EXPECT_EQ(nlohmann::json::parse(d.toJson()), c.dict) << c.name;
        EXPECT_EQ(d.description(), d.toJson());
    }
}

TEST(DeviceInfo, Validity) {
    DeviceInfo d;
    EXPECT_FALSE(d.isValid());
    d.mDeviceName = "A";
    EXPECT_FALSE(d.isValid());
    d.mDeviceName = "AB";
    EXPECT_TRUE(d.isValid());
    d.mDeviceName = "\xE9\xBA\xA6";  // one character, three bytes
    EXPECT_FALSE(d.isValid());
}

TEST(DeviceInfo, HidInfoAndStates) {
    // The product ID is the first argument: 0x5442 is 21570 and 0xE2B7 is 58039, so swapped
    // arguments would fail here.
    EXPECT_EQ(DeviceHidInfo::initWith(0x5442, 0xE2B7).toDictionary(),
              (nlohmann::json{{"vendorID", 58039}, {"productID", 21570}}));
    std::unordered_set<DEVICE_STATE> states{DEVICE_STATE::NONE, DEVICE_STATE::DISCONNECTED, DEVICE_STATE::CONNECTED};
    EXPECT_EQ(states.size(), 3u);
    EXPECT_NE(DEVICE_STATE::CONNECTED, DEVICE_STATE::DISCONNECTED);
    std::unordered_set<RecorderState> rs{RecorderState::IDLE, RecorderState::RUNNING, RecorderState::PAUSE};
    EXPECT_EQ(rs.size(), 3u);
    EXPECT_TRUE(CameraInfo::getCameraInfoFromUSBInfoWith(nlohmann::json::object()).empty());
}

}  // namespace
