// Firmware files: the local check, downloads from the cloud stand-in with their progress events,
// file names from the page, and the weekly emptying of the firmware folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "DeviceBridgeRig.h"
#include "Model/store/PrefHelper.h"
#include "NvCloudStandIn/BackendService.h"
#include "NvCloudStandIn/CloudServer.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformNet/NvNetConfig.h"

namespace fs = std::filesystem;

namespace {

using namespace devbridgetest;

// Fills n bytes with 26 consecutive characters from `base`, repeated: with 'a', index 25 gives 'z'
// and index 26 gives 'a' again. The content depends only on the length and `base`, so a test can
// build the expected bytes and their digest without a stored file. n = 0 gives an empty string.
std::string blob(std::size_t n, char base = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 26);
    return s;
}

// Runs a real local https server and a bridge rig for each test. `server` and `trust` are declared
// before `rig`, and `TearDown` resets the rig explicitly, so the bridge goes while both still
// exist.
class FirmwareFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start({}, &error)) << error;
        // Set before the rig is built, so the bridge never runs without the server's CA file in
        // its environment.
        trust = std::make_unique<nvtest::ScopedEnv>(NvNetConfig::CA_FILE_ENV, server.caFile());
        rig = std::make_unique<BridgeRig>();
        // A fatal check, because the next line dereferences the optional path and every test
        // writes below it.
        ASSERT_TRUE(rig->bridge->mFirmwareRootPath());
        folder = *rig->bridge->mFirmwareRootPath();
        // The presenter belongs to the class, not to this rig's bridge, and the lambda holds
        // `this`. It must therefore be replaced before the fixture is destroyed.
        DeviceBridge::setToastPresenter([this](const std::string& t) { toasts.push_back(t); });
    }
    void TearDown() override {
        DeviceBridge::setToastPresenter({});
        rig.reset();
    }
    // Calls a page handler and returns true only if its last answer is the JSON value true. The
    // count is checked right after the call, so a handler that answers late or twice fails here,
    // even where the test expects a refusal.
    bool call(const std::string& handler, const nlohmann::json& data) {
        PageDouble::Answer answer;
        rig->bridge->call(handler, data, answer);
        EXPECT_EQ(answer.count, 1) << "answered before the handler returned";
        return answer.last() == true;
    }
    std::string url(const std::string& name) { return server.httpsBase() + BackendService::FILES_PATH + name; }
    // The progress events from the page's event number `from` on.
    std::vector<nlohmann::json> progressEvents(std::size_t from = 0) {
        std::vector<nlohmann::json> out;
        const std::string prefix = R"({"event":"downLoadFirmwareProgress", "data": )";
        const auto all = rig->page.events();
        // `from` counts page events of every kind, not just progress events, so it fits a value
        // taken from `eventCount()`.
        for (std::size_t i = from; i < all.size(); ++i) {
            const auto& e = all[i];
            // The event is the prefix, the data and one closing brace. Dropping the prefix and
            // that last character leaves the data object alone: `... "data": {"a":1}}` gives
            // `{"a":1}`.
            if (e.rfind(prefix, 0) == 0) out.push_back(nlohmann::json::parse(e.substr(prefix.size(), e.size() - prefix.size() - 1)));
        }
        return out;
    }
    // State 0 means still running, and any other state ends the download. Pass the event count
    // from before the request when earlier downloads have reported, or their final event can
    // satisfy the wait at once.
    bool waitForFinalEvent(std::size_t from = 0) {
        return nvtest::runUntil([&] {
            const auto events = progressEvents(from);
            return !events.empty() && events.back()["downLoadState"] != 0;
        }, std::chrono::seconds(20));
    }

    CloudServer server;
    std::unique_ptr<nvtest::ScopedEnv> trust;
    std::unique_ptr<BridgeRig> rig;
    std::string folder;
    std::vector<std::string> toasts;
};

TEST_F(FirmwareFiles, LocalCheckComparesTheDigestExactly) {
    nvtest::writeFile(folder + "/fw.bin", "abc");
    // The MD5 of "abc", in lower case.
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    struct Case {
        const char* what;
        nlohmann::json data;
        bool answer;
    };
    // Where a case expects false although the file and its digest match, the refusal comes from
    // the one thing changed: the case of the digest letters or the missing url.
    const Case cases[] = {
        {"lower case", {{"url", "https://h/fw.bin"}, {"name", "fw.bin"}, {"md5", md5}, {"size", 3}}, true},
        {"size has no influence", {{"url", "https://h/fw.bin"}, {"name", "fw.bin"}, {"md5", md5}, {"size", 99}}, true},
        {"upper case", {{"url", "https://h/fw.bin"}, {"name", "fw.bin"}, {"md5", "900150983CD24FB0D6963F7D28E17F72"}}, false},
        {"no url", {{"name", "fw.bin"}, {"md5", md5}}, false},
        {"file missing", {{"url", "https://h/x"}, {"name", "other.bin"}, {"md5", md5}}, false},
        {"file and digest missing", {{"url", "https://h/x"}, {"name", "other.bin"}}, false},
        {"no dictionary", "fw.bin", false},
    };
    for (const auto& c : cases) EXPECT_EQ(call("sendFirmwareInfo", c.data), c.answer) << c.what;
}

// A file name from the page is a bare name in the firmware folder, nothing else.
TEST_F(FirmwareFiles, NamesThatLeaveTheFolderAreRefused) {
    // Lies beside the firmware folder, exactly where the name "../x" would lead.
    const std::string sentinel = fs::path(folder).parent_path().string() + "/x";
    nvtest::writeFile(sentinel, "keep me");
    // The sentinel's true digest: if "../x" were followed, the local check would answer true. A
    // false answer thus shows that the name was refused, not that the digest differed.
    const std::string md5 = FileUtils::fileMD5(sentinel);
    server.backend().addFile("x", BackendService::File{"overwritten", 200, {}, {}, {}});
    // The explicit length 3 keeps the NUL inside the name; without it the string would end after
    // "a".
    const std::string names[] = {"../x", "a/b", "/etc/passwd", "..", "", "a\\b", std::string("a\0b", 3), "."};
    for (const auto& name : names) {
        SCOPED_TRACE(nlohmann::json(name).dump());
        EXPECT_FALSE(call("sendFirmwareInfo", {{"url", url("x")}, {"name", name}, {"md5", md5}}));
        EXPECT_FALSE(call("downLoadFirmware", {{"url", url("x")}, {"name", name}, {"md5", md5}, {"version", "1"}}));
        EXPECT_FALSE(call("installFirmware", {{"url", url("x")}, {"name", name}, {"md5", md5}, {"version", "1"}}));
    }
    // Gives a download started by mistake time to reach the server or the file before both are
    // checked.
    nvtest::spinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(nvtest::readFile(sentinel), "keep me");
    EXPECT_TRUE(server.backend().fileRequests().empty());
}

TEST_F(FirmwareFiles, InvalidDownloadRequestsStartNothing) {
    server.backend().addFile("fw", BackendService::File{"new", 200, {}, {}, {}});
    nvtest::writeFile(folder + "/fw", "old");
    // No case has an md5, which is not the reason for the refusals: other tests start downloads
    // without one.
    const nlohmann::json cases[] = {
        {{"url", url("fw")}, {"name", "fw"}},                                       // no version
        {{"version", "1"}, {"name", "fw"}},                                         // no url
        {{"url", url("fw")}, {"version", "1"}},                                     // no name
        {{"url", "http://127.0.0.1:1/files/fw"}, {"name", "fw"}, {"version", "1"}},  // not https
        "not a dictionary",
    };
    for (const auto& c : cases) EXPECT_FALSE(call("downLoadFirmware", c)) << c.dump();
    nvtest::spinFor(std::chrono::milliseconds(200));
    EXPECT_EQ(nvtest::readFile(folder + "/fw"), "old");
    EXPECT_TRUE(server.backend().fileRequests().empty());
}

TEST_F(FirmwareFiles, DownloadsByHowTheFileIsServed) {
    const std::string content = blob(20000);
    const std::string md5 = MD5Utils::md5Hex(content);
    struct Case {
        const char* name;
        BackendService::File file;
        std::string md5;  // of the request
        bool ok;
    };
    const Case cases[] = {
        {"length", {content, 200, {{"qola-token", "tok"}}, {false, 1000, 2}, {}}, md5, true},
        {"nolength", {content, 200, {}, {true, 1000, 2}, {}}, md5, true},
        {"slow", {content, 200, {}, {false, 4000, 100}, {}}, md5, true},
        {"missing", {"<html>not here</html>", 404, {}, {}, {}}, md5, false},
        {"cut", {content, 200, {}, {false, 1000, 2, std::nullopt, 12000}, {}}, md5, false},
        {"wrongmd5", {content, 200, {}, {false, 1000, 2}, {}}, MD5Utils::md5Hex("other"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.backend().addFile(c.name, c.file);
        // With an earlier file in place, success shows as a replacement and failure as unchanged
        // content.
        nvtest::writeFile(folder + "/" + c.name, "earlier");
        // A marker date: it must change when a download succeeds and stay "1" when it fails.
        PrefHelper::putString(std::string(DeviceBridge::KEY_FIRMWARE_CACHE_UPDATE_DATE), std::string("1"));
        // The list is shared by all cases; without this the second failing case would find two
        // messages instead of one.
        toasts.clear();
        const std::size_t before = rig->page.eventCount();
        EXPECT_TRUE(call("downLoadFirmware", {{"url", url(c.name)}, {"name", c.name}, {"md5", c.md5}, {"version", "2.0.1"}}));
        // Nothing is pushed before the answer; the earlier file stays while the download runs.
        EXPECT_EQ(rig->page.eventCount(), before);
        ASSERT_TRUE(waitForFinalEvent(before));
        auto events = progressEvents(before);
        const auto final = events.back();
        EXPECT_EQ(final["downLoadState"], c.ok ? 1 : 2);
        EXPECT_EQ(final["fileName"], c.name);
        EXPECT_EQ(final["url"], url(c.name));
        EXPECT_EQ(final["version"], "2.0.1");
        EXPECT_FALSE(final.contains("name"));
        // The progress pushes: at least 5000 bytes apart except the one at 100 %, the final event
        // repeating the sizes of the last one.
        std::int64_t last = 0;
        // `i + 1 < size` leaves out the final event and, unlike `size - 1`, does not wrap around
        // if the list is empty.
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i]["downLoadState"], 0);
            const std::int64_t size = events[i]["downLoadSize"];
            if (size != static_cast<std::int64_t>(content.size())) {
                // After a push at 7000 bytes the next may come at 12000 but not at 11999. For the
                // first push `last` is 0, so it needs 5000 bytes too.
                EXPECT_GE(size - last, 5000);
            }
            last = size;
        }
        // A download may end without any progress push, and then there is no earlier size to
        // compare.
        if (events.size() > 1) {
            EXPECT_EQ(final["downLoadSize"], events[events.size() - 2]["downLoadSize"]);
        }
        if (c.ok) {
            EXPECT_EQ(final["downLoadSize"], 20000);
            // Compared inside EXPECT_TRUE so that a failure does not print both 20000-byte
            // strings.
            EXPECT_TRUE(nvtest::readFile(folder + "/" + c.name) == content);
            EXPECT_NE(PrefHelper::getString(DeviceBridge::KEY_FIRMWARE_CACHE_UPDATE_DATE), "1");
        } else {
            EXPECT_EQ(nvtest::readFile(folder + "/" + c.name), "earlier");
            EXPECT_EQ(PrefHelper::getString(DeviceBridge::KEY_FIRMWARE_CACHE_UPDATE_DATE), "1");
            // Waits because the toast may arrive after the final event. The comparison with the
            // whole list also demands exactly one toast.
            EXPECT_TRUE(nvtest::runUntil([&] { return toasts == std::vector<std::string>{"Download failed"}; }));
        }
        // Only the firmware file itself is left in the folder.
        for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(entry.path().filename().string()[0] == '.', false) << entry.path();
    }
}

TEST_F(FirmwareFiles, SecondDownloadOfANameStillDownloadingIsRefused) {
    // Served slowly, so that the second request comes while the first is still running.
    server.backend().addFile("slow", BackendService::File{blob(8000), 200, {}, {false, 1000, 100}, {}});
    const nlohmann::json request{{"url", url("slow")}, {"name", "slow"}, {"version", "1"}};
    EXPECT_TRUE(call("downLoadFirmware", request));
    EXPECT_FALSE(call("downLoadFirmware", request));
    ASSERT_TRUE(waitForFinalEvent());
    EXPECT_EQ(progressEvents().back()["downLoadState"], 1);
    // Once it has ended, the name can be downloaded again.
    EXPECT_TRUE(call("downLoadFirmware", request));
    // Counts successful ends over all events: one from the first download and one from the repeat
    // make 2.
    ASSERT_TRUE(nvtest::runUntil([&] {
        const auto events = progressEvents();
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e["downLoadState"] == 1; }) == 2;
    }, std::chrono::seconds(20)));
}

TEST_F(FirmwareFiles, CacheDateEmptiesTheFolderOnceAWeek) {
    // A fixed time in milliseconds, passed to the bridge, so the result does not depend on the day
    // the test runs.
    const std::int64_t now = 1800000000000;
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        bool emptied;
    };
    // A day is 86400000 ms, so 604800000 is exactly seven days and the limit itself already
    // empties the folder. A missing or unreadable date leaves the files alone.
    const Case cases[] = {
        {"none", std::nullopt, false},
        {"six days", std::to_string(now - 6 * 86400000LL), false},
        {"seven days", std::to_string(now - 604800000LL), true},
        {"not a number", std::string("yesterday"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nvtest::writeFile(folder + "/old.bin", "x");
        if (c.stored) {
            PrefHelper::putString(std::string(DeviceBridge::KEY_FIRMWARE_CACHE_UPDATE_DATE), *c.stored);
        } else {
            PrefHelper::putString(std::string(DeviceBridge::KEY_FIRMWARE_CACHE_UPDATE_DATE), std::nullopt);
        }
        rig->bridge->cleanFirmwareCache(now);
        EXPECT_EQ(fs::exists(folder + "/old.bin"), !c.emptied);
        EXPECT_TRUE(fs::is_directory(folder));
        // Emptying stores the given time as the new date; otherwise the stored value stays as it
        // was, even "yesterday" or none.
        EXPECT_EQ(PrefHelper::getString(DeviceBridge::KEY_FIRMWARE_CACHE_UPDATE_DATE), c.emptied ? std::to_string(now) : c.stored);
    }
    // Here the date is still "yesterday" from the last case; `updateFirmwareCache` replaces it
    // without regard to its age or form.
    rig->bridge->updateFirmwareCache(now + 5);
    EXPECT_EQ(PrefHelper::getString(DeviceBridge::KEY_FIRMWARE_CACHE_UPDATE_DATE), std::to_string(now + 5));
}

}  // namespace

namespace {

// Signed addresses reach the page whole, but the log only without their queries.
TEST_F(FirmwareFiles, LogCarriesNoAddressQueries) {
    nvtest::TempDir logDir;
    LogWrapper::resetForTests();
    LogWrapper::logInit(172800000, 1, 52428800, logDir.path(), 0x1F);
    server.backend().addFile("signed.bin", BackendService::File{"image", 200, {}, {}, {}});
    const std::string address = url("signed.bin") + "?Signature=s3cr3tSig&token=t0ken";
    EXPECT_TRUE(call("downLoadFirmware", {{"url", address}, {"name", "signed.bin"}, {"version", "1"}}));
    ASSERT_TRUE(waitForFinalEvent());
    EXPECT_EQ(progressEvents().back()["url"], address);
    // The log must be written out before the file is read.
    LogWrapper::flush();
    const std::string log = nvtest::readFile(logDir.file("cantoradesk.log"));
    LogWrapper::resetForTests();
    // These two finds prove that the request and its progress events were logged at all; an empty
    // log would pass the two checks after them.
    EXPECT_NE(log.find("JSBridgeImpl recv>>> downLoadFirmware"), std::string::npos);
    EXPECT_NE(log.find("downLoadFirmwareProgress"), std::string::npos);
    EXPECT_EQ(log.find("s3cr3tSig"), std::string::npos);
    EXPECT_EQ(log.find("t0ken"), std::string::npos);
}

}  // namespace
