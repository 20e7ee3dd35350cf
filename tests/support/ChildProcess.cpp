/*
 * Runs a daemon for a test as a child process: it is started with given arguments, environment and
 * working directory, polled until its Unix socket accepts a connection, and stopped at the end.
 * mPid links these steps: a positive value is a child still to be reaped, and it becomes -1 once
 * the child is gone. The spawn leaves reaping to this class, so a path that finds or makes the
 * child dead collects it before clearing mPid.
 */
#include "nvtest/ChildProcess.h"

#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace nvtest {

namespace {

struct GStrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<gchar*, GStrvFree>;

Strv toStrv(const std::vector<std::string>& items) {
    // One zeroed slot more than there are items supplies the null that ends the array: two items
    // take three slots.
    Strv v(g_new0(gchar*, items.size() + 1));
    for (std::size_t i = 0; i < items.size(); ++i) v.get()[i] = g_strdup(items[i].c_str());
    return v;
}

// In the child, before exec: end with the parent. A test process that crashes or is killed (the
// test runner's time-out) never runs its destructors, and a daemon must not outlive it.
void dieWithParent(gpointer parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the line above took effect.
    if (::getppid() != *static_cast<pid_t*>(parent)) ::_exit(127);
}

bool socketAnswers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // Connecting proves that someone is listening; a socket file can also be left over from a
    // process that has ended.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& workDir) {
    // A child still running must go first, or its pid would be overwritten and never reaped.
    stop();
    auto args = toStrv(argv);
    auto envp = toStrv(env);
    GPid pid = 0;
    GError* err = nullptr;
    pid_t parent = ::getpid();
    // G_SPAWN_DO_NOT_REAP_CHILD also makes GLib fork directly, without a process in between.
    // dieWithParent depends on that, as it compares getppid with this process.
    if (!g_spawn_async(workDir.c_str(), args.get(), envp.get(),
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), &dieWithParent, &parent,
                       &pid, &err)) {
        g_clear_error(&err);
        return false;
    }
    mPid = pid;
    return true;
}

bool ChildProcess::waitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (mPid > 0 && !socketAnswers(path)) {
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            // The child has just been reaped, so its pid may be reused and must not be signalled
            // later.
            mPid = -1;
            return false;
        }
        if (std::chrono::steady_clock::now() > end) {
            stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return mPid > 0;
}

void ChildProcess::stop() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid gives 0 while the child still runs.
    while (::waitpid(mPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mPid = -1;
}

std::vector<std::string> ChildProcess::environmentWithout(const std::vector<std::string>& prefixes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool drop = false;
        // Entries have the form NAME=value and are matched from their start, so a prefix can cover
        // a whole group of variables.
        for (const auto& p : prefixes) drop = drop || entry.rfind(p, 0) == 0;
        if (!drop) env.push_back(entry);
    }
    return env;
}

}  // namespace nvtest
