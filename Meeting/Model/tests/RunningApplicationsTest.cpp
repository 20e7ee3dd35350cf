/*
 * Checks how running applications are identified, in three stages. Cgroup text is first parsed on
 * its own, then a fake process tree built in a temporary directory is scanned, and last the
 * machine's real processes are listed. The real listing can be replaced by a provider, which is
 * state shared by the whole process, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Model/util/RunningApplications.h"
#include "nvtest/ChildProcess.h"
#include "nvtest/NvTest.h"

namespace fs = std::filesystem;

namespace {

TEST(RunningApplications, ScopeNamesGiveTheApplicationId) {
    struct Case {
        const char* cgroup;
        std::optional<std::string> id;
    };
    // In the fourth row the launcher part "gnome-" and the trailing "-12.scope" fall away, and the
    // escape \x2d becomes a hyphen, giving "my-tool". Text with no app- unit gives no id.
    const Case cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-org.foo.Bar-4242.scope\n",
         "org.foo.Bar"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Terminal-77.scope\n",
         "org.gnome.Terminal"},
        {"0::/user.slice/user@1000.service/app.slice/app-org.example.Tool@9f3a.service\n", "org.example.Tool"},
        {"0::/user.slice/user@1000.service/app.slice/app-gnome-my\\x2dtool-12.scope\n", "my-tool"},
        {"0::/user.slice/user@1000.service/session.slice/dbus.service\n", std::nullopt},
        {"0::/\n", std::nullopt},
        {"", std::nullopt},
        {"garbage without colons", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunningApplications::scopeApplicationId(c.cgroup), c.id) << c.cgroup;
    }
}

TEST(RunningApplications, FakeProcTreeListsEachApplicationOnceInProcessOrder) {
    nvtest::TempDir dir;
    const fs::path root = dir.path();
    auto process = [&](int pid, const std::string& cgroup, const std::string& exe) {
        const fs::path p = root / std::to_string(pid);
        fs::create_directories(p);
        std::ofstream(p / "cgroup") << cgroup;
        // The link's target need not exist: only its text matters here.
        if (!exe.empty()) fs::create_symlink(exe, p / "exe");
    };
    // Created out of order on purpose: by number 20 comes before 300, while as text "1000" would
    // sort first.
    process(300, "0::/user.slice/app.slice/app-flatpak-org.foo.Bar-1.scope\n", "/app/bin/bar");
    process(20, "0::/\n", "/usr/bin/com.cantoradesk.allinone");
    // Same id as process 300, so the two give one entry, under the lower pid.
    process(1000, "0::/user.slice/app.slice/app-flatpak-org.foo.Bar-2.scope\n", "/app/bin/bar");
    // Linux appends " (deleted)" to the link when the executable's file is gone; the expected id
    // is plain "thing".
    process(4000, "0::/\n", "/usr/lib/thing (deleted)");
    process(5000, "0::/\n", "");  // a kernel thread: no executable
    fs::create_directories(root / "self");
    std::ofstream(root / "self" / "cgroup") << "0::/\n";

    // This process created the directories, so they belong to its own user id.
    const auto apps = RunningApplications::scan(root.string(), ::getuid());
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].pid, 20);
    EXPECT_EQ(apps[0].bundleId, "com.cantoradesk.allinone");
    EXPECT_EQ(apps[1].pid, 300);
    EXPECT_EQ(apps[1].bundleId, "org.foo.Bar");
    EXPECT_EQ(apps[2].bundleId, "thing");

    // Another user's processes are not listed.
    EXPECT_TRUE(RunningApplications::scan(root.string(), ::getuid() + 1).empty());
}

TEST(RunningApplications, RealProcessIsListedAndTheProviderReplacesTheScan) {
    nvtest::ChildProcess child;
    ASSERT_TRUE(child.start({"sleep", "30"}, nvtest::ChildProcess::environmentWithout({}), "/"));
    std::ifstream in("/proc/" + std::to_string(child.pid()) + "/cgroup");
    std::string cgroup((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The child inherits this test's cgroup, so inside an application scope it would be listed
    // under that id and not as "sleep".
    if (RunningApplications::scopeApplicationId(cgroup)) GTEST_SKIP() << "the test runs inside an application scope";
    bool found = false;
    for (const auto& app : RunningApplications::list()) found = found || app.bundleId == "sleep";
    EXPECT_TRUE(found);

    RunningApplications::setProvider([] { return std::vector<RunningApplication>{{7, "x.y", "Y"}}; });
    const auto apps = RunningApplications::list();
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // provider set for later tests.
    RunningApplications::setProvider({});
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].bundleId, "x.y");
}

}  // namespace
