// Supported-device records, audio device entries and the running meeting applications.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "DeviceBridge/AudioDeviceModel.h"
#include "DeviceBridge/MeetingSoftUtils.h"
#include "DeviceBridge/SupDeviceModel.h"
#include "Model/util/RunningApplications.h"
#include "NvCommonLib/LmPrefManager.h"
#include "nvtest/ChildProcess.h"
#include "nvtest/NvTest.h"

namespace fs = std::filesystem;

namespace {

// Each row pairs a page dictionary with the camera flag its record must end up with. A known name
// counts anywhere inside the alias, so "xPloverx" passes because it contains "Plover". The empty
// object and even an array must still yield a record, with the flag false.
TEST(SupDeviceRecord, CameraAliases) {
    struct Case {
        nlohmann::json dict;
        bool camera;
    };
    const Case cases[] = {
        {{{"aliasName", "Osprey"}}, true},
        {{{"aliasName", "xPloverx"}}, true},
        {{{"aliasName", "osprey"}}, false},  // exact case only
        {{{"aliasName", "BT"}}, false},
        {{{"aliasName", "BT"}, {"isCamera", true}}, true},  // the page may say so itself
        {nlohmann::json::object(), false},
        {nlohmann::json::array(), false},
    };
    for (const auto& c : cases) {
        // The dumped dictionary is the only thing that tells which row failed.
        EXPECT_EQ(SupDeviceModel::fromJSON(c.dict).isCamera, c.camera) << c.dict.dump();
    }
}

TEST(SupDeviceRecord, FieldsRoundTripAsThePageSentThem) {
    const nlohmann::json sent = {
        {"aliasName", "BT"},         {"btNameRegular", "^Vocari.*$"}, {"btMac", "AA:BB:CC:DD:EE:FF"},
        {"btName", "Vocari BT"},     {"buyUrl", "https://shop.example/x?y=1"}, {"deviceModel", "Vocari-BT"},
        {"displayName", "Vocari 蓝牙"}, {"imgUrl", "https://img.example/a.png"}, {"otaType", "dfu"},
        {"usbName", "Vocari"},       {"usbPid", "0x1234"},            {"usbSerial", "SER-1"},
        {"usbVid", "0x5678"},        {"vendor", "Nuvoro"},            {"unknownKey", 5},
    };
    const auto record = SupDeviceModel::fromJSON(sent);
    auto expected = sent;
    // The record drops keys it doesn't know and writes isCamera even when the page sent none. "BT"
    // is no camera alias, so the flag comes out false.
    expected.erase("unknownKey");
    expected["isCamera"] = false;
    EXPECT_EQ(nlohmann::json::parse(record.toJSONString()), expected);
    // The implicit conversion to json is a second way out of the record and must agree with
    // toJSONString().
    nlohmann::json viaMapper = record;
    EXPECT_EQ(viaMapper, expected);
    // Missing keys keep no value; a value of another type is not taken.
    const auto sparse = SupDeviceModel::fromJSON({{"deviceModel", 7}, {"displayName", "D"}});
    EXPECT_FALSE(sparse.deviceModel);
    // Compared as text: fields without a value are left out rather than written as null, while
    // isCamera is written regardless.
    EXPECT_EQ(sparse.toJSONString(), R"({"displayName":"D","isCamera":false})");
}

TEST(AudioDeviceEntry, KindsAndAbsentFields) {
    EXPECT_EQ(kindTypeFromRawValue("audioinput"), KindType::INPUT);
    EXPECT_EQ(kindTypeFromRawValue("audiooutput"), KindType::OUTPUT);
    EXPECT_EQ(kindTypeFromRawValue("virtual"), KindType::VIRTUAL);
    EXPECT_FALSE(kindTypeFromRawValue("Virtual"));
    const auto m = AudioDeviceModel::fromJSON({{"label", "无"}, {"kind", "audiooutput"}, {"deviceId", 3}});
    EXPECT_FALSE(m.deviceId);
    // The numeric deviceId was not taken, so its key is missing here. nlohmann::json sorts object
    // keys, which puts kind before label whatever order they were sent in.
    EXPECT_EQ(nlohmann::json(m).dump(), R"({"kind":"audiooutput","label":"无"})");
}

class MeetingApps : public ::testing::Test {
protected:
    // The provider is static state, so one left in place would outlive this fixture and affect
    // later tests.
    void TearDown() override { RunningApplications::setProvider({}); }

    // Builds one entry shaped like /proc/<pid>: pid 10 with "org.gnome.Terminal" gets a cgroup
    // line ending in "app-gnome-org.gnome.Terminal-10.scope". Use a pid once per test, as
    // create_symlink throws when exe already exists.
    void process(int pid, const std::string& appId) {
        const fs::path p = fs::path(proc.path()) / std::to_string(pid);
        fs::create_directories(p);
        std::ofstream(p / "cgroup") << "0::/user.slice/user@1000.service/app.slice/app-gnome-" + appId + "-" +
                                           std::to_string(pid) + ".scope\n";
        fs::create_symlink("/usr/bin/true", p / "exe");
    }
    void useFakeProc() {
        // The path is copied into the lambda, so the provider holds no reference to the fixture.
        // The scan is given the test's own user id, which also owns the entries made by process().
        RunningApplications::setProvider([root = proc.path()] { return RunningApplications::scan(root, ::getuid()); });
    }

    nvtest::ScopedUserDirs dirs;
    nvtest::TempDir proc;
};

TEST_F(MeetingApps, PatternsAreMatchedInsideApplicationIds) {
    process(10, "org.gnome.Terminal");
    process(20, "com.tencent.meeting.helper");   // a pattern and a suffix
    process(30, "com.Tencent.Meeting");          // another case
    process(40, "com.tencent.meeting.com.tencent.xinWeChat");  // two patterns
    process(50, "com.dingtalk.mac.tblive");
    useFakeProc();
    std::vector<std::string> ids;
    // An entry without an id would show up as "?" and fail the comparison instead of going
    // unnoticed.
    for (const auto& s : MeetingSoftUtils::getLiveMeetingSofts()) ids.push_back(s.pkgName.value_or("?"));
    // Pid 10 matches nothing and pid 30 differs in case. Pid 40 contains two patterns and is
    // listed twice, so matches are counted per pattern and not merged per process.
    EXPECT_EQ(ids, (std::vector<std::string>{"com.tencent.meeting.helper", "com.tencent.meeting.com.tencent.xinWeChat",
                                             "com.tencent.meeting.com.tencent.xinWeChat", "com.dingtalk.mac.tblive"}));
    EXPECT_EQ(MeetingSoftUtils::describe({SoftInfo("a.b", std::nullopt), SoftInfo("c", "C")}), "[{a.b : }, {c : C}]");

    // No meeting application: an empty list.
    RunningApplications::setProvider([] { return std::vector<RunningApplication>{{1, "org.gnome.Terminal", "T"}, {2, std::nullopt, "X"}}; });
    // The second application has no id at all and must be passed over like one that doesn't match.
    EXPECT_TRUE(MeetingSoftUtils::getLiveMeetingSofts().empty());
}

TEST_F(MeetingApps, PatternsComeFromTheSetting) {
    process(10, "org.example.Conference");
    process(20, "com.tencent.meeting");
    useFakeProc();
    // The setting replaces the default patterns instead of adding to them: com.tencent.meeting is
    // running too, yet only one entry is expected.
    LmPrefManager::setObject(nlohmann::json::array({"org.example.Conference"}), MeetingSoftUtils::KEY_MEETING_SOFT_PKG_NAMES);
    const auto softs = MeetingSoftUtils::getLiveMeetingSofts();
    // Removed before the assertions, because a failed ASSERT leaves the test at once and the
    // setting would stay behind for later tests.
    LmPrefManager::removeKey(MeetingSoftUtils::KEY_MEETING_SOFT_PKG_NAMES);
    ASSERT_EQ(softs.size(), 1u);
    EXPECT_EQ(softs[0].pkgName, "org.example.Conference");
    EXPECT_EQ(MeetingSoftUtils::MEETING_SOFT_PKG_NAMES(), MeetingSoftUtils::defaultPkgNames());
}

// No provider is set here, so the lookup has to find a live process of the system.
TEST_F(MeetingApps, RealProcessIsFound) {
    // A program whose file name is a meeting application's id.
    const std::string program = proc.file("com.tencent.meeting");
    fs::copy_file("/bin/sleep", program);
    nvtest::ChildProcess child;
    ASSERT_TRUE(child.start({program, "30"}, nvtest::ChildProcess::environmentWithout({}), "/"));
    std::ifstream in("/proc/" + std::to_string(child.pid()) + "/cgroup");
    std::string cgroup((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A child starts in its parent's cgroup. Inside an application scope its id would come from
    // that scope and not from the program's file name, so the test could not tell anything.
    if (RunningApplications::scopeApplicationId(cgroup)) GTEST_SKIP() << "the test runs inside an application scope";
    bool found = false;
    ASSERT_TRUE(nvtest::runUntil([&] {
        // Polled, since the new process may not show under its own executable at once; found stays
        // true after the first hit.
        for (const auto& s : MeetingSoftUtils::getLiveMeetingSofts()) found = found || s.pkgName == "com.tencent.meeting";
        return found;
    }));
}

}  // namespace
