/*
 * Runs a child process and learns its settings from the first line it prints, which must be a JSON
 * object. A successful start has to come before the getters, which read that object. A positive
 * mPid marks a child not yet reaped, and signalling, end detection and the destructor all depend
 * on it.
 */
#include "NvCloudStandIn/StandInProgram.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

StandInProgram::~StandInProgram() {
    // Waiting after the kill reaps the child, so no zombie is left behind.
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    if (mOut >= 0) ::close(mOut);
    if (mErr >= 0) ::close(mErr);
}

bool StandInProgram::start(const std::string& program, const std::string& dir, const std::vector<std::string>& extra,
                           std::chrono::milliseconds bound) {
    std::vector<std::string> args = {program, "--dir", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in args, so args must not change until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    GPid pid = 0;
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the process a direct child, which the later waitpid calls
    // need.
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                  nullptr, &mOut, &mErr, &error)) {
        mError = error->message;
        g_error_free(error);
        return false;
    }
    mPid = pid;
    ::fcntl(mErr, F_SETFL, ::fcntl(mErr, F_GETFL) | O_NONBLOCK);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Polling in 100 ms slices lets the deadline be checked while the child is silent; end of file
    // leaves the loop early.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{mOut, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(mOut, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    // The non-throwing parse yields a discarded value for bad or empty text, which then fails the
    // object test.
    mFirst = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!mFirst.is_object()) {
        mError = "no first line: " + line + errors();
        return false;
    }
    return true;
}

std::uint16_t StandInProgram::httpsPort() const { return mFirst.value("https", std::uint16_t{0}); }
std::string StandInProgram::caFile() const { return mFirst.value("ca", std::string()); }
std::string StandInProgram::signer() const { return mFirst.value("signer", std::string()); }
std::string StandInProgram::httpsBase() const { return "https://127.0.0.1:" + std::to_string(httpsPort()); }

void StandInProgram::signal(int sig) const {
    if (mPid > 0) ::kill(mPid, sig);
}

// Returns the raw wait status once. Clearing mPid then keeps later signals from reaching a process
// that reused the number.
std::optional<int> StandInProgram::ended() {
    if (mPid <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(mPid, &status, WNOHANG) != mPid) return std::nullopt;
    mPid = 0;
    return status;
}

// The pipe was made non-blocking in start, so this drains what is there now and returns without
// waiting for more.
std::string StandInProgram::errors() {
    std::string text;
    char buf[4096];
    for (ssize_t n; mErr >= 0 && (n = ::read(mErr, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}
