#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "NvCommonLib/Script.h"
#include "NvDevice/LarkDevice.h"
#include "nvtest/NvTest.h"

namespace {

namespace fs = std::filesystem;

// The adb stand-in in a resources folder whose path holds a blank and a single quote.
class LarkRig {
public:
    nvtest::TempDir dir;
    std::string resources = dir.path() + "/app res'1";
    std::string tools = resources + "/Tools";
    // Members are built in the order of declaration, so the variable is already set when lark is
    // constructed. Moving it below lark would change that.
    nvtest::ScopedEnv env{"CANTORADESK_RESOURCES", resources};
    std::vector<std::chrono::milliseconds> sleeps;
    LarkDevice lark;

    LarkRig() {
        fs::create_directories(tools);
        fs::copy_file(NV_ADB_STAND_IN, tools + "/adb");
        // The copy has to be executable for its owner, or no adb command could run.
        fs::permissions(tools + "/adb", fs::perms::owner_all);
        // Waits are written down and return at once; otherwise a test of the upgrade would really
        // take its 20 seconds.
        lark.setSleeper([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
    }
    void setMode(const std::string& mode) {
        fs::create_directories(tools + "/adb-state");
        nvtest::writeFile(tools + "/adb-state/mode", mode);
    }
    std::vector<std::vector<std::string>> calls() const {
        // Each log line is a JSON array with the arguments of one run, so arguments with blanks or
        // quotes stay whole. Without a log the result is empty.
        std::vector<std::vector<std::string>> out;
        std::ifstream in(tools + "/adb-state/calls.log");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

TEST(LarkDevice, QueryLine) {
    LarkRig rig;
    const std::string adb = Script::shellQuote(rig.tools + "/adb") + " -s 0123456789ABCDEF ";
    const std::string echo = "; " + adb + "shell echo ======; ";
    EXPECT_EQ(rig.lark.adbPath(), rig.tools + "/adb");
    // The commands are joined with ";" and not "&&", so one that fails does not keep the later
    // ones from running and the separators still come out. The parser needs this, since it finds a
    // section by its position.
    EXPECT_EQ(rig.lark.adbQueryAllInfoCmd(),
              adb + "shell df -l" + echo + adb + "shell cat /sys/class/power_supply/battery/capacity" + echo + adb +
                  "shell cat /oem/tm-corvel/res/config/version.conf" + echo + adb + "shell ifconfig" + echo + adb +
                  "shell sn_tools" + echo + adb + "shell cat /data/memo/setting.txt");
}

TEST(LarkDevice, QueryReadsTheDeviceOnce) {
    LarkRig rig;
    auto info = rig.lark.queryDeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mDiskSize, 1024);
    EXPECT_EQ(info->mDiskAvailableSize, 512);
    EXPECT_EQ(info->mPower, 85);
    EXPECT_EQ(info->mVersion, "1.2.0");
    EXPECT_EQ(info->mMac, "02:00:00:12:34:56");
    EXPECT_EQ(info->mSN, "LARK0001");
    EXPECT_EQ(info->mDeviceName, "Lark-Room1");

    auto calls = rig.calls();
    ASSERT_EQ(calls.size(), 11u);  // six queries, five separators
    for (const auto& c : calls) {
        ASSERT_GE(c.size(), 3u);
        EXPECT_EQ(c[0], "-s");
        EXPECT_EQ(c[1], "0123456789ABCDEF");
        EXPECT_EQ(c[2], "shell");
    }
    EXPECT_EQ(calls[1], (std::vector<std::string>{"-s", "0123456789ABCDEF", "shell", "echo", "======"}));

    // The same pointer and an unchanged call count show that the kept record is returned.
    EXPECT_EQ(rig.lark.queryDeviceInfo(), info);
    EXPECT_EQ(rig.calls().size(), 11u);
}

// No answer: asked once more, nothing kept, and the next call asks the device again.
TEST(LarkDevice, EmptyAnswerIsNotKept) {
    LarkRig rig;
    rig.setMode("silent");
    EXPECT_FALSE(rig.lark.queryDeviceInfo());
    // Two full rounds of 11 calls: the first attempt and one repeat.
    EXPECT_EQ(rig.calls().size(), 22u);
    EXPECT_FALSE(rig.lark.deviceInfo());

    rig.setMode("no-name");
    auto info = rig.lark.queryDeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->mDeviceName);  // no key, no name; the rest is there
    EXPECT_EQ(info->mSN, "LARK0001");
}

TEST(LarkDevice, Parsers) {
    struct Case {
        const char* name;
        bool (*parse)(const std::string&, DeviceInfo&);
        std::string part;
        bool ok;
        std::string field;  // the filled field as the record's JSON
    };
    // The parsers differ in what they do with bad input. Power without digits counts as parsed and
    // gives 0, while too few disk numbers or a missing name return false and leave the record
    // untouched. The version loses its leading V, and the serial number ends at the line break and
    // loses its inner blank, so "AB 12" becomes "AB12".
    const Case cases[] = {
        {"version", LarkDevice::parseVersion, "\r\nFERNHOLT_VERSION=V1.2.0\r\nX=1\r\n", true, R"({"major":0,"version":"1.2.0"})"},
        {"disk", LarkDevice::parseDisk, "Filesystem Size\r\n/dev/mmcblk0p10    1024    512    512  50% /data\r\n", true,
         R"({"available":512,"major":0,"total":1024})"},
        {"disk, too few numbers", LarkDevice::parseDisk, "/dev/mmcblk0p10 1024", false, R"({"major":0})"},
        {"power", LarkDevice::parsePower, "\r\n85\r\n", true, R"({"major":0,"power":85})"},
        {"power, no digits", LarkDevice::parsePower, "\r\nn/a\r\n", true, R"({"major":0,"power":0})"},
        {"mac", LarkDevice::parseMac, "eth0 Link encap:Ethernet  HWaddr 02:00:00:12:34:56  \r\n inet", true,
         R"({"mac":"02:00:00:12:34:56","major":0})"},
        {"serial", LarkDevice::parseSN, "[sn_tools] this device SN:AB 12\r\nmore", true, R"({"major":0,"sn":"AB12"})"},
        {"name", LarkDevice::parseDeviceName, "volume=5\r\ndeviceName=Room\r\n", true, R"({"major":0,"name":"Room"})"},
        {"name, missing", LarkDevice::parseDeviceName, "volume=5\r\n", false, R"({"major":0})"},
    };
    for (const auto& c : cases) {
        DeviceInfo info;
        EXPECT_EQ(c.parse(c.part, info), c.ok) << c.name;
        EXPECT_EQ(nlohmann::json::parse(info.toJson()), nlohmann::json::parse(c.field)) << c.name;
    }
    // The three escaped bytes are a full-width comma in UTF-8. The literal is split after them
    // because a following b would be read as one more hex digit. Comma, double blank and double
    // line break each end up as a single blank.
    EXPECT_EQ(LarkDevice::formatString("a\xEF\xBC\x8C" "b  c\n\nd"), "a b c d");

    // Sections split at the separators: fewer than six give nothing.
    EXPECT_FALSE(LarkDevice::parserData("a======b", 0));
    // Power is section 1 and version section 2, counted from 0. The other sections hold nothing
    // usable, yet a record is still returned.
    auto all = LarkDevice::parserData("x======1======FERNHOLT_VERSION=V2\r\n======y======z======w", 0);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->mPower, 1);
    EXPECT_EQ(all->mVersion, "2");
    EXPECT_FALSE(LarkDevice::parserUpgradeData("a======b======c======d======e======f"));
    // Upgrade output has three sections of its own in front of the six query sections, so power
    // moves from 1 to 4 and version from 2 to 5. That makes nine, and the six sections above are
    // too few.
    auto upgraded = LarkDevice::parserUpgradeData("u======v======w======x======7======FERNHOLT_VERSION=V3\r\n======a======b======c");
    ASSERT_TRUE(upgraded);
    EXPECT_EQ(upgraded->mPower, 7);
    EXPECT_EQ(upgraded->mVersion, "3");
}

TEST(LarkDevice, UpgradePushesRunsWaitsAndRereads) {
    LarkRig rig;
    const std::string zip = rig.dir.path() + "/fw pkg'2.zip";
    // The package carries the version line that the reread is expected to report, 1.3.0 in place
    // of the earlier 1.2.0. Its path holds a blank and a quote to test the quoting.
    nvtest::writeFile(zip, "PK\x03\x04 firmware\nFERNHOLT_VERSION=V1.3.0\n");
    auto info = rig.lark.upgrade(zip);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mVersion, "1.3.0");
    EXPECT_EQ(rig.lark.deviceInfo(), info);
    EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(20000)}));

    // Before: the query (11 calls). Then the five upgrade commands, then the query again.
    const auto calls = rig.calls();
    ASSERT_EQ(calls.size(), 11u + 5u + 11u);
    const std::string s = "0123456789ABCDEF";
    // The pattern must reach adb as one unexpanded argument, so that the device's shell resolves
    // it and not the local one.
    EXPECT_EQ(calls[11], (std::vector<std::string>{"-s", s, "shell", "rm", "-f", "/data/update*.zip"}));
    EXPECT_EQ(calls[12], (std::vector<std::string>{"-s", s, "shell", "echo", "======"}));
    EXPECT_EQ(calls[13], (std::vector<std::string>{"-s", s, "push", zip, "/data/update.zip"}));
    EXPECT_EQ(calls[14], (std::vector<std::string>{"-s", s, "shell", "echo", "======"}));
    EXPECT_EQ(calls[15],
              (std::vector<std::string>{"-s", s, "shell", "/oem/tm-corvel/bin/upgrade_app.sh", "/data/update.zip"}));
}

// A failed adb run or a version that did not change is a failed upgrade.
TEST(LarkDevice, UpgradeFailures) {
    struct Case {
        const char* name;
        const char* mode;
        bool zipExists;
        bool waited;
    };
    // The first two rows must fail before the wait. An unchanged version can only be noticed by
    // the query after it, so that row records one sleep.
    const Case cases[] = {
        {"adb reports no device", "fail", true, false},
        {"package missing", "", false, false},
        {"version unchanged", "no-upgrade", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LarkRig rig;
        rig.setMode(c.mode);
        const std::string zip = rig.dir.path() + "/fw.zip";
        if (c.zipExists) nvtest::writeFile(zip, "FERNHOLT_VERSION=V9.9.9\n");
        EXPECT_FALSE(rig.lark.upgrade(zip));
        EXPECT_EQ(rig.sleeps.size(), c.waited ? 1u : 0u);
    }
}

}  // namespace
