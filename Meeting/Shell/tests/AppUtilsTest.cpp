// The application utilities that need the desktop: the save dialog and its names, the edition guard,
// the helper application's close notification.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Model/util/AppUtils.h"
#include "Model/util/RunningApplications.h"
#include "Model/util/TovHelperUtils.h"
#include "ShellTestSupport.h"
#include "Shell/AppDialogs.h"
#include "Shell/HelperBus.h"
#include "nvtest/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

// The user's Downloads folder moved to a fresh folder (user-dirs.dirs of the configuration folder,
// which GLib reads once per process, restored afterwards).
class DownloadsFolder {
public:
    // The order matters: the old file is read before it is overwritten, and GLib's cache is
    // reloaded last so that it picks up the new path.
    DownloadsFolder() {
        fs::create_directories(downloads());
        fs::create_directories(g_get_user_config_dir());
        std::error_code ec;
        if (fs::exists(mFile, ec)) mOld = nvtest::readFile(mFile);
        nvtest::writeFile(mFile, "XDG_DOWNLOAD_DIR=\"" + downloads() + "\"\n");
        g_reload_user_special_dirs_cache();
    }
    ~DownloadsFolder() {
        std::error_code ec;
        // mOld is empty when there was no file before; then the file is removed rather than left
        // behind with made-up content.
        if (mOld) {
            nvtest::writeFile(mFile, *mOld);
        } else {
            fs::remove(mFile, ec);
        }
        // Without this GLib would go on naming the temporary folder, which is deleted with mDir
        // right after this body.
        g_reload_user_special_dirs_cache();
    }
    std::string downloads() const { return mDir.path() + "/Downloads"; }
    // Only the existence of the file matters, not its content.
    void touch(const std::string& name) const { nvtest::writeFile(downloads() + "/" + name, "x"); }

private:
    nvtest::TempDir mDir;
    std::string mFile = std::string(g_get_user_config_dir()) + "/user-dirs.dirs";
    std::optional<std::string> mOld;
};

// A /proc tree with one process of this user per entry: its cgroup text and its executable.
class FakeProc {
public:
    void add(int pid, const std::string& cgroup, const std::string& exe) {
        const fs::path dir = fs::path(mDir.path()) / std::to_string(pid);
        fs::create_directories(dir);
        nvtest::writeFile((dir / "cgroup").string(), cgroup);
        // The link's target need not exist, so made-up program paths work. An empty exe leaves the
        // link out.
        if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
    }
    void use() const {
        const std::string root = mDir.path();
        // The lambda holds a copy of the path, not the object, and scans the tree afresh on each
        // call. The user id is the test's own, since the test creates the folders.
        RunningApplications::setProvider([root] { return RunningApplications::scan(root, ::getuid()); });
    }
    // Drops the fake provider before mDir deletes its tree, so that no later test scans a folder
    // that is gone.
    ~FakeProc() { RunningApplications::setProvider({}); }

private:
    nvtest::TempDir mDir;
};

}  // namespace

TEST(ShellAppUtils, ProposesANameThatDoesNotClashInDownloads) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        const char* fileName;
        const char* proposed;
    };
    // The counter goes before the last extension and rises until the name is free, so with
    // report.pdf and report(1).pdf taken the result is report(2).pdf. A name without an extension,
    // or with a leading dot only, gets it at the end.
    const Case cases[] = {
        {"no clash", {"other.pdf"}, "report.pdf", "report.pdf"},
        {"two taken", {"report.pdf", "report(1).pdf"}, "report.pdf", "report(2).pdf"},
        {"middle pieces kept", {"notes.2024.docx"}, "notes.2024.docx", "notes.2024(1).docx"},
        {"no extension", {"report"}, "report", "report(1)"},
        {"a folder clashes too", {"exports/"}, "exports", "exports(1)"},
        {"leading dot only", {".env"}, ".env", ".env(1)"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that names from one case cannot clash in the next.
        DownloadsFolder folder;
        for (const auto& p : c.present) {
            // A trailing slash in the table marks a folder instead of a file.
            if (p.back() == '/') {
                fs::create_directories(folder.downloads() + "/" + p);
            } else {
                folder.touch(p);
            }
        }
        // Also proves that the redirection took effect, without which the next check would look
        // into another folder.
        EXPECT_EQ(AppDialogs::saveCheckDirectory(), folder.downloads()) << c.name;
        EXPECT_EQ(AppDialogs::nonClashingName(AppDialogs::saveCheckDirectory(), c.fileName), c.proposed) << c.name;
    }
}

TEST(ShellAppUtils, ChecksDownloadsNotTheWorkingDirectory) {
    DownloadsFolder folder;
    nvtest::TempDir work;
    nvtest::writeFile(work.file("report.pdf"), "x");
    const auto old = fs::current_path();
    fs::current_path(work.path());
    // The same name exists in the working directory but not in Downloads, so it must come back
    // without a counter.
    EXPECT_EQ(AppDialogs::nonClashingName(AppDialogs::saveCheckDirectory(), "report.pdf"), "report.pdf");
    // Goes back before the temporary working directory is deleted.
    fs::current_path(old);
}

// The dialog runs in a child run of this program: the file chooser's modules leave an allocation of
// GLib's own set-up that the leak check (which cannot see its origin) would count against the test.
TEST(ShellAppUtils, CancelledSaveDialogReportsNilAndTheProposedName) {
    nvtest::ScopedEnv asan("ASAN_OPTIONS", std::string("detect_leaks=0"));
    const auto out = nvtest::runThisTest("ShellSaveDialogChild.Run", "SHELL_SAVE_DIALOG_CHILD", "1");
    ASSERT_TRUE(out.has_value());
    // The count matters: a skipped child would report 0 tests passed, so this text shows that its
    // body really ran.
    EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
}

// In a normal run of the suite the variable is not set and the test skips itself.
TEST(ShellSaveDialogChild, Run) {
    if (!std::getenv("SHELL_SAVE_DIALOG_CHILD")) GTEST_SKIP() << "only run as a child of the save dialog test";
    shelltest::ensureGtk();
    DownloadsFolder folder;
    folder.touch("report.pdf");
    folder.touch("report(1).pdf");
    // The answer is prepared before the panel opens, so that the dialog does not wait for a user.
    shelltest::answerNextDialog(GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_CANCEL);
    int calls = 0;
    // Starts at the opposite of the expected value, so that false can only come from the callback.
    bool success = true;
    std::string path;
    std::string name;
    AppDialogs::showSavePanel("report.pdf", [&](bool s, const std::string& p, const std::string& n) {
        ++calls;
        success = s;
        path = p;
        name = n;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(success);
    // A cancel still reports once, with the literal text "nil" as the path. The name is the
    // proposal, (2) because the plain name and (1) are taken.
    EXPECT_EQ(path, "nil");
    EXPECT_EQ(name, "report(2).pdf");
}

// An id counts when it is part of the cgroup's scope name or is the executable's file name. Letter
// case must match, and the host's id must not be taken for the helper's or the other way round.
TEST(ShellAppUtils, RecognisesTheHostEditionsById) {
    const std::string host = TovHelperUtils::hostEditionBundleId();
    const std::string helper = TovHelperUtils::hostEditionHelperBundleId();
    std::string upper = host;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string scopeBase = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    struct Case {
        const char* name;
        std::string cgroup;
        std::string exe;
        bool hostRunning;
        bool helperRunning;
    };
    // In the Flatpak case the executable is bwrap, so the cgroup alone can give the application
    // away. In the executable case it is the reverse.
    const Case cases[] = {
        {"Flatpak", scopeBase + "app-flatpak-" + host + "-4242.scope\n", "/usr/bin/bwrap", true, false},
        {"desktop scope", scopeBase + "app-gnome-" + helper + "-77.scope\n", "/opt/helper/bin/run", false, true},
        {"executable", "0::/user.slice\n", "/opt/cantora/" + host, true, false},
        {"other letter case", "0::/user.slice\n", "/opt/cantora/" + upper, false, false},
        {"unrelated", scopeBase + "app-gnome-org.gnome.Terminal-9.scope\n", "/usr/bin/gnome-terminal", false, false},
    };
    for (const auto& c : cases) {
        FakeProc proc;
        // An unrelated process stands beside the one under test in every case.
        proc.add(100, "0::/user.slice\n", "/usr/bin/bash");
        proc.add(200, c.cgroup, c.exe);
        proc.use();
        EXPECT_EQ(AppUtils::isApplicationRunning(host), c.hostRunning) << c.name;
        EXPECT_EQ(AppUtils::isApplicationRunning(helper), c.helperRunning) << c.name;
        // Both utility classes must give the same answer for the same processes.
        EXPECT_EQ(TovHelperUtils::isApplicationRunning(host), c.hostRunning) << c.name;
    }
}

TEST(ShellAppUtils, EditionGuardWarnsAndQuitsBesideTheHostEdition) {
    shelltest::ensureGtk();
    const std::string helper = TovHelperUtils::hostEditionHelperBundleId();
    {
        FakeProc proc;
        proc.add(100, "0::/user.slice\n", "/usr/bin/bash");
        proc.use();
        EXPECT_FALSE(AppDialogs::exitIfHostEditionRunning());  // no alert: nothing answers one
    }
    {
        // Only the helper of the host edition runs.
        FakeProc proc;
        // The helper alone, without the host application, must be enough to trigger the guard.
        proc.add(100, "0::/user.slice\n", "/opt/cantora/" + helper);
        proc.use();
        std::string alert;
        // Set up before the guard runs; the text of the message dialog is stored in alert for the
        // check below.
        shelltest::answerNextDialog(GTK_TYPE_MESSAGE_DIALOG, GTK_RESPONSE_OK, &alert);
        EXPECT_TRUE(AppDialogs::exitIfHostEditionRunning());
        EXPECT_EQ(alert, "请关闭当前Cantora主机版后再试");
    }
}

// Uses no fake tree, so the guard has to find a process that really runs.
TEST(ShellAppUtils, EditionGuardSeesARealProcess) {
    shelltest::ensureGtk();
    const std::string host = TovHelperUtils::hostEditionBundleId();
    nvtest::TempDir dir;
    // A copy of sleep named after the host edition gives a harmless process whose executable
    // carries the id.
    fs::copy_file("/bin/sleep", dir.file(host));
    fs::permissions(dir.file(host), fs::perms::owner_all);
    nvtest::ChildProcess edition;
    // The 60 seconds only limit how long the process could linger; stop() below ends it sooner.
    ASSERT_TRUE(edition.start({dir.file(host), "60"}, nvtest::ChildProcess::environmentWithout({}), dir.path()));
    // Polled, because the new process may need a moment before it runs under its own executable.
    ASSERT_TRUE(nvtest::runUntil([&] { return AppUtils::isApplicationRunning(host); }));
    std::string alert;
    shelltest::answerNextDialog(GTK_TYPE_MESSAGE_DIALOG, GTK_RESPONSE_OK, &alert);
    EXPECT_TRUE(AppDialogs::exitIfHostEditionRunning());
    EXPECT_EQ(alert, "请关闭当前Cantora主机版后再试");
    edition.stop();
    // The answer must change once the process has ended, so a result kept from before would fail
    // here.
    EXPECT_FALSE(AppUtils::isApplicationRunning(host));
}

TEST(ShellAppUtils, CloseHelperApplicationSignalsOnTheSessionBus) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr) << "the tests run inside a private session bus";
    struct Seen {
        int count = 0;
        std::string member;
        std::string path;
    } seen;
    // Subscribed before the signal is sent, as D-Bus does not keep signals for late listeners.
    // Sender and member are left open, so another member on this interface and path would be
    // counted too and show up in the checks.
    const guint id = g_dbus_connection_signal_subscribe(
        bus, nullptr, HelperBus::INTERFACE, nullptr, HelperBus::OBJECT_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member, GVariant*, gpointer data) {
            auto* s = static_cast<Seen*>(data);
            ++s->count;
            s->member = member;
            s->path = path;
        },
        &seen, nullptr);
    EXPECT_TRUE(AppUtils::closeHelperApplication());
    // The callback is delivered by the main loop, so the test has to keep it running until the
    // signal arrives.
    EXPECT_TRUE(nvtest::runUntil([&] { return seen.count == 1; }));
    EXPECT_EQ(seen.member, "CloseHelperApplicationNotification");
    EXPECT_EQ(seen.path, HelperBus::OBJECT_PATH);
    EXPECT_FALSE(HelperBus::busName().empty());
    // Unsubscribed while seen still exists, since the callback writes through a pointer to it.
    g_dbus_connection_signal_unsubscribe(bus, id);
    g_object_unref(bus);
}
