/*
 * Drives "startUpgradeDownload" and "interruptUpgrade" from the page and judges them by the events
 * pushed back, the files left on disk and the requests the server saw. Application packages go
 * through the save panel to a chosen path and end with status 2; firmware goes to a fixed file,
 * then through the adb tool to the device, and ends with status 1. Failed, replaced and
 * interrupted requests end with -1. Tests of overlapping requests first wait for a progress event
 * or for the device's settle time, so that the first request is surely under way when the next one
 * comes.
 */
#include <algorithm>
#include <condition_variable>
#include <set>
#include <filesystem>
#include <mutex>

#include "FileBridgeFixture.h"
#include "NvCommonLib/NvLog.h"
#include "NvDevice/DeviceManager.h"
#include "NvDevice/LarkDevice.h"

namespace {

using filetest::FileBridgeFixture;
using filetest::Json;
using filetest::blob;
using filetest::PanelAnswer;
namespace fs = std::filesystem;

// A transfer slow enough to be overtaken: 1,000 bytes every 20 ms.
PackageService::Package slowPackage() {
    // 200,000 bytes in parts of 1,000 make 200 parts, and 200 delays of 20 ms keep the transfer
    // going for about 4 seconds. One percent is two parts, so the first progress event comes early
    // and leaves time to act on the running download.
    PackageService::Package p;
    p.content = blob(200000);
    p.transfer.chunkSize = 1000;
    p.transfer.chunkDelayMs = 20;
    return p;
}

// Adds the folder that application packages are saved to and a check for files left behind in a
// folder.
class UpgradePackageTest : public FileBridgeFixture {
protected:
    std::string downloads() {
        // The folder is made on demand, and repeated calls do no harm. The user's folders are
        // fresh for each test, so a test that saves there has to ask for it first.
        const std::string d = dirs.root() + "/Downloads";
        fs::create_directories(d);
        return d;
    }
    // Files in the folder other than the named ones (left-over temporaries).
    static std::vector<std::string> strays(const std::string& folder, const std::vector<std::string>& expected) {
        // Looks at one level only and reports just the unexpected names. An expected file that is
        // missing goes unnoticed, so tests check its content or existence separately.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
        }
        return out;
    }
};

// Every request is answered true at once; each one that cannot go on ends with one "upgrade_end" -1.
TEST_F(UpgradePackageTest, EveryFailedRequestEndsWithStatusMinusOne) {
    // The package does exist on the server, so a case that names it fails because of the request
    // or the dialog and not because of a missing file.
    packages.addPackage("app.pkg", {"installer"});
    struct Case {
        const char* what;
        Json request;
        std::string type;  // of the end event
        std::optional<PanelAnswer> panel;
    };
    // A type other than exactly "rom" or "app" is reported as an empty type, while a known type is
    // given back even if the rest of the request is unusable. Only the last case gets as far as
    // the save panel.
    const Case cases[] = {
        {"type h5", {{"type", "h5"}, {"data", {{"pkgUrl", packageUrl("app.pkg")}, {"pkgVersion", "1"}}}}, ""},
        {"type in capitals", {{"type", "ROM"}, {"data", {{"pkgUrl", packageUrl("app.pkg")}, {"pkgVersion", "1"}}}}, ""},
        {"no data", {{"type", "rom"}}, "rom"},
        {"data is no object", {{"type", "app"}, {"data", "x"}}, "app"},
        {"no pkgUrl", {{"type", "rom"}, {"data", {{"pkgVersion", "1"}}}}, "rom"},
        {"rom without pkgVersion", {{"type", "rom"}, {"data", {{"pkgUrl", packageUrl("app.pkg")}}}}, "rom"},
        {"rom over http", {{"type", "rom"}, {"data", {{"pkgUrl", packageUrl("app.pkg", false)}, {"pkgVersion", "1"}}}}, "rom"},
        {"app address without a name", {{"type", "app"}, {"data", {{"pkgUrl", "https://127.0.0.1/"}, {"pkgVersion", "1"}}}}, "app"},
        {"app address that is no address", {{"type", "app"}, {"data", {{"pkgUrl", "no address"}, {"pkgVersion", "1"}}}}, "app"},
        {"save panel cancelled", {{"type", "app"}, {"data", {{"pkgUrl", packageUrl("app.pkg")}, {"pkgVersion", "1"}}}}, "app",
         PanelAnswer{false, "", ""}},
    };
    // The page keeps the events of all the cases, so the total grows by one per case. After the
    // third case, for example, exactly three end events must be there.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.panel) panelAnswers.push_back(*c.panel);
        EXPECT_EQ(call("startUpgradeDownload", c.request), Json(true));
        ++expected;
        ASSERT_TRUE(waitEvents("upgrade_end", expected));
        const auto ends = events("upgrade_end");
        ASSERT_EQ(ends.size(), expected);
        EXPECT_EQ(ends.back(), (Json{{"type", c.type}, {"status", -1}}));
    }
    EXPECT_TRUE(events("upgrade_progress").empty());
    // One proposed name for ten requests: the other nine were turned down before a dialog opened.
    EXPECT_EQ(proposed, std::vector<std::string>{"app.pkg"});
    // Not even the cancelled request, whose address was usable, reached the server.
    EXPECT_TRUE(packages.requests().empty());
    // The exact text of the event.
    const auto raw = rawPushes();
    EXPECT_NE(std::find(raw.begin(), raw.end(), R"({"event":"upgrade_end", "data": {"type": "rom", "status":-1}})"), raw.end());
}

// An application package with blanks in its address: the panel proposes the clean name, progress is
// reported once per percentage, and the signed package ends "finished" at the chosen path.
TEST_F(UpgradePackageTest, SignedApplicationPackageIsDownloaded) {
    PackageService::Package p;
    p.content = blob(300000);
    // 300,000 bytes in parts of 30,000 make ten parts, so progress has several steps to report.
    p.transfer.chunkSize = 30000;
    packages.addPackage("Cantora%20Desk.pkg", p);
    const std::string dest = downloads() + "/Cantora Desk.pkg";
    // A file already at the chosen path must be replaced as a whole by the new package.
    nvtest::writeFile(dest, "an older file");
    panelAnswers.push_back({true, dest, "Cantora Desk.pkg"});
    std::string url = packageUrl("Cantora%20Desk.pkg");
    // Puts a blank between the port and the path, on top of the encoded one in the name. The first
    // has to be dropped for the address to work, while the encoded one has to show as a blank in
    // the proposed name.
    url.insert(url.find("/packages"), " ");
    EXPECT_EQ(call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", url}, {"pkgVersion", "1.2"}}}}), Json(true));
    ASSERT_TRUE(waitEvents("upgrade_end", 1));
    EXPECT_EQ(events("upgrade_end"), std::vector<Json>{(Json{{"type", "app"}, {"status", 2}})});
    EXPECT_EQ(proposed, std::vector<std::string>{"Cantora Desk.pkg"});
    EXPECT_EQ(nvtest::readFile(dest), p.content);
    // Whatever the download used while it ran must be gone from the folder once it has ended.
    EXPECT_TRUE(strays(downloads(), {"Cantora Desk.pkg"}).empty());
    const auto progress = events("upgrade_progress");
    ASSERT_FALSE(progress.empty());
    // insert() reports false for a value already in the set, which is how a repeated percentage is
    // caught.
    std::set<int> seen;
    for (const auto& e : progress) {
        EXPECT_EQ(e["type"], "app");
        EXPECT_EQ(e["status"], 0);
        EXPECT_TRUE(seen.insert(e["progress"].get<int>()).second) << "the same percentage twice";
    }
    EXPECT_EQ(progress.back()["progress"], 100);
    // The signature is fetched once, from the package's own address with ".sig" added.
    EXPECT_EQ(packages.requestsFor("Cantora%20Desk.pkg.sig").size(), 1u);
    const auto raw = rawPushes();
    EXPECT_NE(std::find(raw.begin(), raw.end(), R"({"event":"upgrade_progress", "data": {"type": "app", "progress":100, "status":0}})"), raw.end());
    // The end event is the last push of all: no progress may follow it.
    EXPECT_EQ(raw.back(), R"({"event":"upgrade_end", "data": {"type": "app", "status":2}})");
}

// A second request while the first downloads: the first ends -1 (its file untouched), the second
// finishes. An interruption ends the running download with -1.
TEST_F(UpgradePackageTest, ReplacedAndInterruptedDownloadsEndWithMinusOne) {
    packages.addPackage("slow.pkg", slowPackage());
    packages.addPackage("fast.pkg", {"fast installer"});
    const std::string slowDest = downloads() + "/slow.pkg";
    const std::string fastDest = downloads() + "/fast.pkg";
    // Answers are taken in the order of the requests, so the slow package's path must be queued
    // first.
    panelAnswers.push_back({true, slowDest, "slow.pkg"});
    panelAnswers.push_back({true, fastDest, "fast.pkg"});
    call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", packageUrl("slow.pkg")}, {"pkgVersion", "1"}}}});
    // Without this wait the second request could come before the first download has begun, and
    // there would be nothing to replace.
    ASSERT_TRUE(waitEvents("upgrade_progress", 1));
    call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", packageUrl("fast.pkg")}, {"pkgVersion", "2"}}}});
    ASSERT_TRUE(waitEvents("upgrade_end", 2));
    // The order matters too: the replaced download reports its end before the new one finishes.
    EXPECT_EQ(events("upgrade_end"), (std::vector<Json>{{{"type", "app"}, {"status", -1}}, {{"type", "app"}, {"status", 2}}}));
    EXPECT_FALSE(fs::exists(slowDest));
    EXPECT_EQ(nvtest::readFile(fastDest), "fast installer");

    panelAnswers.push_back({true, slowDest, "slow.pkg"});
    call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", packageUrl("slow.pkg")}, {"pkgVersion", "1"}}}});
    // The earlier downloads have ended by now, so an event beyond this count can only come from
    // the third one. Waiting for a plain count of 1 would be met by their old events.
    const auto before = events("upgrade_progress").size();
    ASSERT_TRUE(waitEvents("upgrade_progress", before + 1));
    EXPECT_EQ(call("interruptUpgrade", Json()), Json(true));
    ASSERT_TRUE(waitEvents("upgrade_end", 3));
    EXPECT_EQ(events("upgrade_end").back(), (Json{{"type", "app"}, {"status", -1}}));
    EXPECT_FALSE(fs::exists(slowDest));
    // Covers both broken-off downloads: neither left a partial file beside the finished package.
    EXPECT_TRUE(strays(downloads(), {"fast.pkg"}).empty());
    // Without a running download it changes nothing.
    EXPECT_EQ(call("interruptUpgrade", Json()), Json(true));
}

// Addresses reach the log without their query strings (which may carry credentials).
TEST_F(UpgradePackageTest, AddressesAreLoggedWithoutQueries) {
    const std::string logDir = dirs.root() + "/log";
    fs::create_directories(logDir);
    // The log has to be directed to the test's folder before the requests are made, or their lines
    // would not be found there.
    LogWrapper::logInit(172800, 1, 52428800, logDir, 31);
    packages.addPackage("app.pkg", {"installer"});
    // Only the first request needs an answer from the panel. It is cancelled, so nothing is
    // downloaded.
    panelAnswers.push_back({false, "", ""});
    call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", packageUrl("app.pkg") + "?auth=SECRET-A"}}}});
    call("startUpgradeDownload", {{"type", "rom"}, {"data", {{"pkgUrl", packageUrl("app.pkg") + "?x=1&token=SECRET-B"}}}});
    call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", "https://127.0.0.1/?k=SECRET-C"}}}});
    // The export handler gets an address too, here with a fragment after the query, and neither
    // part may be logged.
    call("exportFileZip", {{"url", packageUrl("app.pkg") + "?sig=SECRET-D#SECRET-E"}, {"name", "a.docx"}});
    // Three, not four: the export request does not end with an upgrade event.
    ASSERT_TRUE(waitEvents("upgrade_end", 3));
    // Lines still held in memory must be in the files before these are read.
    LogWrapper::flush();
    std::string logged;
    for (const auto& e : fs::directory_iterator(logDir)) logged += nvtest::readFile(e.path().string());
    LogWrapper::resetForTests();
    // Proves that addresses were logged at all. On an empty log the check for the secrets would
    // pass without meaning anything.
    EXPECT_NE(logged.find("/packages/app.pkg"), std::string::npos);
    EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
}

// A request whose save dialog is cancelled ends by itself and leaves the running download alone.
TEST_F(UpgradePackageTest, CancelledDialogLeavesTheRunningDownload) {
    auto slow = slowPackage();
    // Shortened to 60 parts, about 1.2 seconds, because this download has to run to its end.
    slow.content.resize(60000);
    packages.addPackage("slow.pkg", slow);
    const std::string slowDest = downloads() + "/slow.pkg";
    panelAnswers.push_back({true, slowDest, "slow.pkg"});
    // The second request gets the cancelled dialog, while the first is still downloading.
    panelAnswers.push_back({false, "", ""});
    call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", packageUrl("slow.pkg")}, {"pkgVersion", "1"}}}});
    ASSERT_TRUE(waitEvents("upgrade_progress", 1));
    call("startUpgradeDownload", {{"type", "app"}, {"data", {{"pkgUrl", packageUrl("slow.pkg")}, {"pkgVersion", "2"}}}});
    ASSERT_TRUE(waitEvents("upgrade_end", 2));
    // The cancelled request's -1 comes first, which shows that it ended while the other download
    // was running, and the 2 belongs to the first request.
    EXPECT_EQ(events("upgrade_end"), (std::vector<Json>{{{"type", "app"}, {"status", -1}}, {{"type", "app"}, {"status", 2}}}));
    EXPECT_EQ(nvtest::readFile(slowDest), slow.content);
}

// A firmware package is installed through the adb tool; the outcome follows the version the device
// reports afterwards. While one installs, a further firmware request is refused and its file is kept.
class RomUpgradeTest : public UpgradePackageTest {
protected:
    void SetUp() override {
        UpgradePackageTest::SetUp();
        // This is the folder under the resources path that the base SetUp put into the
        // environment, so the adb placed here is the one the upgrade runs.
        fs::create_directories(tools);
        fs::copy_file(NV_ADB_STAND_IN, tools + "/adb", fs::copy_options::overwrite_existing);
        // The device's settle time passes when the test says so.
        DeviceManager::sharedInst()->larkDevice()->setDeviceInfo(nullptr);
        // Runs on the upgrade's worker thread and holds it until release(). The released flag
        // stays set, so later sleeps in the same test return at once, and a release() made before
        // the upgrade means that it never blocks.
        DeviceManager::sharedInst()->larkDevice()->setSleeper([this](std::chrono::milliseconds) {
            std::unique_lock lk(mutex);
            settling = true;
            cv.notify_all();
            cv.wait(lk, [this] { return released; });
            settling = false;
        });
    }
    void TearDown() override {
        // Must come first: a worker still held in the sleeper would otherwise never get out of it.
        release();
        // The worker may still be in the upgrade: it ends before the sleeper is replaced.
        nvtest::runUntil([&] { return !isSettling(); });
        // The device object is shared and outlives the fixture, while the old sleeper uses this
        // fixture's mutex and flags. It has to be replaced before they are destroyed.
        DeviceManager::sharedInst()->larkDevice()->setSleeper([](std::chrono::milliseconds) {});
        UpgradePackageTest::TearDown();
    }
    void release() {
        std::lock_guard lk(mutex);
        released = true;
        cv.notify_all();
    }
    bool isSettling() {
        std::lock_guard lk(mutex);
        return settling;
    }
    void setMode(const std::string& mode) {
        // The adb tool keeps its state in this folder next to itself. The mode has to be written
        // before the firmware request that it should affect.
        fs::create_directories(tools + "/adb-state");
        nvtest::writeFile(tools + "/adb-state/mode", mode);
    }
    static PackageService::Package firmware(const std::string& version) {
        // The blank after \x04 ends the escape; without it the "f" of "firmware" would be read as
        // another hex digit. The version line carries a "V" that the requests' pkgVersion does not
        // have.
        return {"PK\x03\x04 firmware\nFERNHOLT_VERSION=V" + version + "\nend\n"};
    }

    // Can be built from dirs here because the base class's members exist before this one is set.
    std::string tools = dirs.root() + "/resources/Tools";
    std::mutex mutex;
    std::condition_variable cv;
    bool settling = false;
    bool released = false;
};

// The worker is held in the settle time, so the installation is surely under way when the second
// request comes. That request is refused with -1 at once and is not queued for later.
TEST_F(RomUpgradeTest, MatchingVersionSucceedsAndASecondRequestWaits) {
    packages.addPackage("rom-2.0.0.zip", firmware("2.0.0"));
    packages.addPackage("rom-3.0.0.zip", firmware("3.0.0"));
    call("startUpgradeDownload", {{"type", "rom"}, {"data", {{"pkgUrl", packageUrl("rom-2.0.0.zip")}, {"pkgVersion", "2.0.0"}}}});
    // Once the device settles, the package has been downloaded and handed to adb, so both copies
    // can be compared from here on.
    ASSERT_TRUE(nvtest::runUntil([&] { return isSettling(); }));
    const std::string romZip = dirs.dataHome() + "/Qola/rom.zip";
    EXPECT_EQ(nvtest::readFile(romZip), firmware("2.0.0").content);

    // During the installation: refused, nothing fetched, the package in place.
    call("startUpgradeDownload", {{"type", "rom"}, {"data", {{"pkgUrl", packageUrl("rom-3.0.0.zip")}, {"pkgVersion", "3.0.0"}}}});
    // The first end event belongs to the second request, since the first upgrade is still held.
    ASSERT_TRUE(waitEvents("upgrade_end", 1));
    EXPECT_EQ(events("upgrade_end").back(), (Json{{"type", "rom"}, {"status", -1}}));
    EXPECT_TRUE(packages.requestsFor("rom-3.0.0.zip").empty());
    EXPECT_EQ(nvtest::readFile(romZip), firmware("2.0.0").content);
    EXPECT_EQ(nvtest::readFile(tools + "/adb-state/update.zip"), firmware("2.0.0").content);
    // Nor does an interruption stop the installation.
    EXPECT_EQ(call("interruptUpgrade", Json()), Json(true));

    release();
    ASSERT_TRUE(waitEvents("upgrade_end", 2, std::chrono::seconds(20)));
    // A finished firmware upgrade has status 1, where an application package has 2.
    EXPECT_EQ(events("upgrade_end").back(), (Json{{"type", "rom"}, {"status", 1}}));
    const auto progress = events("upgrade_progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (Json{{"type", "rom"}, {"progress", 100}, {"status", 0}}));
}

// Two quick firmware requests write the same package file: the first ends -1, and what the device
// gets is the second package, whole.
TEST_F(RomUpgradeTest, SecondRequestReplacesTheFirstDownload) {
    // Released beforehand, since this test is about the downloads and the installation should run
    // straight through.
    release();
    auto slow = firmware("2.0.0");
    // The padding makes the first package last about 4 seconds, long enough to be replaced while
    // it downloads. Bytes of it left in the shared file would show in the comparisons below.
    slow.content += blob(200000);
    slow.transfer.chunkSize = 1000;
    slow.transfer.chunkDelayMs = 20;
    packages.addPackage("rom-2.0.0.zip", slow);
    packages.addPackage("rom-3.0.0.zip", firmware("3.0.0"));
    call("startUpgradeDownload", {{"type", "rom"}, {"data", {{"pkgUrl", packageUrl("rom-2.0.0.zip")}, {"pkgVersion", "2.0.0"}}}});
    ASSERT_TRUE(waitEvents("upgrade_progress", 1));
    call("startUpgradeDownload", {{"type", "rom"}, {"data", {{"pkgUrl", packageUrl("rom-3.0.0.zip")}, {"pkgVersion", "3.0.0"}}}});
    ASSERT_TRUE(waitEvents("upgrade_end", 2, std::chrono::seconds(20)));
    EXPECT_EQ(events("upgrade_end"), (std::vector<Json>{{{"type", "rom"}, {"status", -1}}, {{"type", "rom"}, {"status", 1}}}));
    EXPECT_EQ(nvtest::readFile(tools + "/adb-state/update.zip"), firmware("3.0.0").content);
    EXPECT_EQ(nvtest::readFile(dirs.dataHome() + "/Qola/rom.zip"), firmware("3.0.0").content);
    // The log folder may be there as well; a temporary file of the replaced download may not.
    EXPECT_TRUE(strays(dirs.dataHome() + "/Qola", {"rom.zip", "Log"}).empty());
}

TEST_F(RomUpgradeTest, DeviceThatKeepsItsVersionFails) {
    setMode("no-upgrade");
    release();
    packages.addPackage("rom-2.0.0.zip", firmware("2.0.0"));
    call("startUpgradeDownload", {{"type", "rom"}, {"data", {{"pkgUrl", packageUrl("rom-2.0.0.zip")}, {"pkgVersion", "2.0.0"}}}});
    ASSERT_TRUE(waitEvents("upgrade_end", 1, std::chrono::seconds(20)));
    EXPECT_EQ(events("upgrade_end"), std::vector<Json>{(Json{{"type", "rom"}, {"status", -1}})});
}

}  // namespace
