#pragma once
// The real program `cantoradesk` under test: a display (Xvfb) and a session bus of its own, private
// user folders, pointed at the cloud stand-in the way scripts/run points it; helpers to drive it with
// the X tools and to read its log. Everything waits on the default main context (the stand-in in
// the test process answers meanwhile) and every wait is bounded.
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nvtest/ChildProcess.h"
#include "nvtest/NvTest.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The outcome of a program run to its end.
struct ToolRun {
    bool finished = false;
    int status = -1;  // exit status; -1 when killed or not finished
    std::string output;
    bool ok() const { return finished && status == 0; }
};

// Runs argv (looked up in PATH) with the environment, on the main context, up to the time-out.
inline ToolRun runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::chrono::milliseconds timeout = 20s) {
    ToolRun run;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    std::vector<const char*> envp;
    for (const auto& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    g_subprocess_launcher_set_environ(launcher, const_cast<gchar**>(envp.data()));
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* p = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    g_object_unref(launcher);
    if (!p) {
        run.output = error ? error->message : "could not start";
        g_clear_error(&error);
        return run;
    }
    // The state outlives this call should the program never end (the callback still comes then).
    struct Wait {
        bool done = false;
        std::string out;
    };
    auto wait = std::make_shared<Wait>();
    g_subprocess_communicate_utf8_async(
        p, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Wait>> held(static_cast<std::shared_ptr<Wait>*>(data));
            gchar* out = nullptr;
            g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr);
            if (out) (*held)->out = out;
            g_free(out);
            (*held)->done = true;
        },
        std::make_unique<std::shared_ptr<Wait>>(wait).release());
    run.finished = nvtest::runUntil([&] { return wait->done; }, timeout);
    if (!run.finished) {
        g_subprocess_force_exit(p);
        nvtest::runUntil([&] { return wait->done; }, 5s);
    } else if (g_subprocess_get_if_exited(p)) {
        run.status = g_subprocess_get_exit_status(p);
    }
    run.output = wait->out;
    g_object_unref(p);
    return run;
}

// A display and a session bus for one test: Xvfb on a free display number, dbus-daemon on a socket.
class PrivateSession {
public:
    static constexpr int kWidth = 1440;
    static constexpr int kHeight = 900;

    PrivateSession() {
        const auto base = nvtest::ChildProcess::environmentWithout({"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="});
        int n = 200 + static_cast<int>(::getpid() % 500);
        for (int tries = 0; tries < 30 && mDisplay.empty(); ++tries, ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists(socket)) continue;
            if (!mXvfb.start({"Xvfb", ":" + std::to_string(n), "-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                              "-nolisten", "tcp", "-noreset"},
                             base, mDir.path())) {
                mProblem = "Xvfb did not start";
                return;
            }
            if (mXvfb.waitForSocket(socket, 15s)) mDisplay = ":" + std::to_string(n);
        }
        if (mDisplay.empty()) {
            mProblem = "no display could be started";
            return;
        }
        // A bus that starts no services: no keyring (the program keeps its secrets in its fallback
        // file), no accessibility bus.
        const std::string bus = mDir.file("bus");
        nvtest::writeFile(mDir.file("bus.conf"),
                          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>session</type><listen>unix:path=" + bus + "</listen>"
                          "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        if (!mBus.start({"dbus-daemon", "--config-file=" + mDir.file("bus.conf"), "--nofork", "--nopidfile"}, base, mDir.path()) ||
            !mBus.waitForSocket(bus, 15s)) {
            mProblem = "the session bus did not start";
            return;
        }
        mBusAddress = "unix:path=" + bus;
    }

    bool ok() const { return !mDisplay.empty() && !mBusAddress.empty(); }
    const std::string& problem() const { return mProblem; }
    const std::string& display() const { return mDisplay; }
    const std::string& busAddress() const { return mBusAddress; }

    // This process's environment on the private display and bus.
    std::vector<std::string> environment() const {
        auto env = nvtest::ChildProcess::environmentWithout({"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="});
        env.push_back("DISPLAY=" + mDisplay);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + mBusAddress);
        return env;
    }

    // Kills the display server, as when the X session dies; the bus stays.
    void loseDisplay() {
        if (mXvfb.running()) ::kill(mXvfb.pid(), SIGKILL);
        mXvfb.stop();
    }

    // Runs an X or sound tool on the session; true when it ends well in time.
    bool tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s) const {
        const ToolRun r = runTool(argv, environment(), timeout);
        if (!r.ok()) std::cerr << argv.front() << " failed (" << r.status << "): " << r.output << std::endl;
        return r.ok();
    }

private:
    nvtest::TempDir mDir;
    nvtest::ChildProcess mXvfb;
    nvtest::ChildProcess mBus;
    std::string mDisplay;
    std::string mBusAddress;
    std::string mProblem;
};

// Screenshots of a test's steps, kept under the build folder.
class Artefacts {
public:
    explicit Artefacts(const std::string& test) : mDir(nvtest::buildDir() + "/app-e2e/" + test) {
        std::error_code ec;
        fs::remove_all(mDir, ec);
        fs::create_directories(mDir, ec);
    }
    void take(const PrivateSession& session, const std::string& name) const {
        const std::string file = mDir + "/" + name + ".png";
        if (!session.tool({"import", "-window", "root", file})) std::cerr << "no screenshot " << file << std::endl;
    }
    void keep(const std::string& name, const std::string& content) const { nvtest::writeFile(mDir + "/" + name, content); }
    const std::string& dir() const { return mDir; }

private:
    std::string mDir;
};

// The darkest and the lightest grey level (0 to 255) in a box of the screen; {-1, -1} when it
// cannot be read.
inline std::pair<int, int> greyRangeIn(const PrivateSession& session, int x, int y, int width, int height) {
    const ToolRun r = runTool({"import", "-silent", "-window", "root", "-crop",
                               std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y),
                               "-colorspace", "Gray", "-format", "%[fx:round(255*minima)] %[fx:round(255*maxima)]", "info:-"},
                              session.environment(), 20s);
    std::istringstream in(r.ok() ? r.output : std::string());
    std::pair<int, int> range{-1, -1};
    if (!(in >> range.first >> range.second)) return {-1, -1};
    return range;
}

// The processes below a process (its children, theirs, ...) whose name (as /proc gives it, at most 15
// characters) is `name`.
inline std::vector<pid_t> descendantsNamed(pid_t root, const std::string& name) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
    std::vector<std::pair<pid_t, std::string>> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pidText = e.path().filename().string();
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = nvtest::readFile(e.path().string() + "/stat");
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = static_cast<pid_t>(std::stoi(pidText));
        parents.emplace_back(pid, parent);
        names.emplace_back(pid, stat.substr(open + 1, close - open - 1));
    }
    std::vector<pid_t> below{root};
    for (std::size_t i = 0; i < below.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == below[i]) below.push_back(pid);
        }
    }
    std::vector<pid_t> out;
    for (const auto& [pid, comm] : names) {
        if (comm == name && std::find(below.begin() + 1, below.end(), pid) != below.end()) out.push_back(pid);
    }
    return out;
}

// The colour of one pixel of the screen, as ImageMagick names it ("srgb(31,111,235)"); empty when
// it cannot be read.
inline std::string pixelAt(const PrivateSession& session, int x, int y) {
    const ToolRun r = runTool({"import", "-silent", "-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-format",
                               "%[pixel:p{0,0}]", "info:-"},
                              session.environment(), 20s);
    return r.ok() ? r.output : std::string();
}

// The top-level windows a process shows on the display, with their places and sizes.
struct ShownWindow {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
};
std::vector<ShownWindow> windowsOf(const PrivateSession& session, GPid pid);
// Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW).
bool sendDeleteWindow(const PrivateSession& session, unsigned long window);
// What window managers and docks read off a window to name it and match it to a desktop entry.
struct WindowNames {
    std::string wmName;         // WM_NAME
    std::string netWmName;      // _NET_WM_NAME
    std::string wmClass;        // the class half of WM_CLASS
    std::string applicationId;  // _GTK_APPLICATION_ID
};
WindowNames namesOf(const PrivateSession& session, unsigned long window);

// The program with its own user folders, configured to the stand-in.
class AppProcess {
public:
    AppProcess(const PrivateSession& session, std::uint16_t httpsPort, const std::string& caFile, std::vector<std::string> arguments = {})
        : mSession(session), mPort(httpsPort), mCaFile(caFile), mArguments(std::move(arguments)) {
        for (const char* sub : {"/home", "/data", "/config", "/cache", "/run", "/resources"}) fs::create_directories(mDir.path() + sub);
        fs::permissions(mDir.path() + "/run", fs::perms::owner_all);
        std::error_code ec;
        fs::copy(nvtest::sourceDir() + "/data/resources", mDir.path() + "/resources", fs::copy_options::recursive, ec);
    }
    ~AppProcess() {
        if (mProcess) {
            if (!*mExited) {
                g_subprocess_force_exit(mProcess);
                nvtest::runUntil([this] { return *mExited; }, 10s);
            }
            g_object_unref(mProcess);
        }
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    std::string dataDir() const { return mDir.path() + "/data"; }
    // A variable ("NAME=value") for the program's environment, set before start().
    void addEnvironment(const std::string& nameValue) { mExtraEnvironment.push_back(nameValue); }
    const std::string& problem() const { return mProblem; }
    GPid pid() const { return mPid; }

    bool start() {
        auto env = nvtest::ChildProcess::environmentWithout(
            {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "HOME=", "XDG_", "CANTORADESK_", "ASAN_OPTIONS=", "GDK_BACKEND=",
             // How the web view draws is the program's own choice, as on a user's desktop.
             "WEBKIT_"});
        const std::string& d = mDir.path();
        env.push_back("DISPLAY=" + mSession.display());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + mSession.busAddress());
        env.push_back("HOME=" + d + "/home");
        env.push_back("XDG_DATA_HOME=" + d + "/data");
        env.push_back("XDG_CONFIG_HOME=" + d + "/config");
        env.push_back("XDG_CACHE_HOME=" + d + "/cache");
        env.push_back("XDG_RUNTIME_DIR=" + d + "/run");
        env.push_back("CANTORADESK_RESOURCES=" + d + "/resources");
        env.push_back("CANTORADESK_EXTRA_CA_FILE=" + mCaFile);
        env.push_back("CANTORADESK_HOST_PRORELEASE=127.0.0.1:" + std::to_string(mPort));
        env.push_back("CANTORADESK_OSS_ENDPOINT=https://127.0.0.1:" + std::to_string(mPort));
        env.insert(env.end(), mExtraEnvironment.begin(), mExtraEnvironment.end());
        // The program ends through its own quit; what the libraries keep for the process is no leak.
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        env.push_back("NO_AT_BRIDGE=1");
        std::vector<const char*> envp;
        for (const auto& e : env) envp.push_back(e.c_str());
        envp.push_back(nullptr);
        // The output goes to a file: the web view's helper processes may hold a pipe open after the end.
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE);
        g_subprocess_launcher_set_stdout_file_path(launcher, (d + "/output.txt").c_str());
        g_subprocess_launcher_set_environ(launcher, const_cast<gchar**>(envp.data()));
        g_subprocess_launcher_set_cwd(launcher, d.c_str());
        // The program ends with the test process, also when that one is killed.
        g_subprocess_launcher_set_child_setup(launcher, +[](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
        std::vector<std::string> argv = {NV_CANTORADESK};
        argv.insert(argv.end(), mArguments.begin(), mArguments.end());
        std::vector<const char*> args;
        for (const auto& a : argv) args.push_back(a.c_str());
        args.push_back(nullptr);
        GError* error = nullptr;
        mProcess = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
        g_object_unref(launcher);
        if (!mProcess) {
            mProblem = std::string("cantoradesk did not start: ") + (error ? error->message : "");
            g_clear_error(&error);
            return false;
        }
        mPid = static_cast<GPid>(std::stoi(g_subprocess_get_identifier(mProcess)));
        g_subprocess_wait_async(
            mProcess, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<bool>> exited(static_cast<std::shared_ptr<bool>*>(data));
                g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
                **exited = true;
            },
            std::make_unique<std::shared_ptr<bool>>(mExited).release());
        return true;
    }

    bool running() const { return mProcess && !*mExited; }
    bool waitForExit(std::chrono::milliseconds timeout) { return nvtest::runUntil([this] { return *mExited; }, timeout); }
    // Ended by its own quit with status 0 (not by a signal).
    bool exitedCleanly() const { return *mExited && g_subprocess_get_if_exited(mProcess) && g_subprocess_get_exit_status(mProcess) == 0; }
    int termSignal() const { return *mExited && g_subprocess_get_if_signaled(mProcess) ? g_subprocess_get_term_sig(mProcess) : 0; }
    std::string output() const { return nvtest::readFile(mDir.path() + "/output.txt"); }

    // The program's log files, concatenated.
    std::string log() const {
        std::string all;
        std::error_code ec;
        const fs::path dir = dataDir() + "/Qola/Log";
        if (!fs::is_directory(dir, ec)) return all;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) all += nvtest::readFile(f.string());
        return all;
    }
    std::string logTail(std::size_t chars = 6000) const {
        const std::string all = log() + "\n--- output ---\n" + output();
        return all.size() > chars ? all.substr(all.size() - chars) : all;
    }
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
        return waitForLog([&](const std::string& log) { return log.find(text) != std::string::npos; }, timeout);
    }
    bool waitForLog(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
        // The log is read a few times a second, not on every turn of the loop.
        auto next = std::chrono::steady_clock::now();
        return nvtest::runUntil(
            [&] {
                if (std::chrono::steady_clock::now() < next) return false;
                next = std::chrono::steady_clock::now() + 200ms;
                return pred(log());
            },
            timeout);
    }

    // Waits until the page is painted: the stand-in page's blue where the click of focusPage goes.
    bool waitForPagePainted(std::chrono::milliseconds timeout) {
        std::string seen;
        const bool ok = nvtest::runUntil(
            [&] {
                seen = pixelAt(mSession, kPageX, kPageY);
                return seen.find("31,111,235") != std::string::npos;
            },
            timeout);
        if (!ok) std::cerr << "the page's colour is not on the screen: " << seen << std::endl;
        return ok;
    }

    // Clicks on a plain part of the page (below the title strip, right of the left strip), which
    // gives the page the keyboard with nothing on it focused.
    bool focusPage() const {
        return mSession.tool({"xdotool", "mousemove", "--sync", std::to_string(kPageX), std::to_string(kPageY), "click", "1"});
    }

    // Activates an action of the application over the session bus, as its menu does.
    bool activateAction(const std::string& action) const {
        return mSession.tool({"gdbus", "call", "--session", "--dest", "com.cantoradesk.cantoradesk", "--object-path",
                              "/com/cantoradesk/cantoradesk", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"});
    }

private:
    // The main window's frame on a 1440 x 900 screen is 1008 x 630 at (216, 135); this point is on
    // the page's line of event counts, below the title strip.
    static constexpr int kPageX = 216 + 400;
    static constexpr int kPageY = 135 + 88;

    const PrivateSession& mSession;
    std::uint16_t mPort;
    std::string mCaFile;
    std::vector<std::string> mArguments;
    std::vector<std::string> mExtraEnvironment;
    nvtest::TempDir mDir;
    GSubprocess* mProcess = nullptr;
    GPid mPid = 0;
    std::shared_ptr<bool> mExited = std::make_shared<bool>(false);
    std::string mProblem;
};

}  // namespace e2e
