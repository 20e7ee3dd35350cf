/*
 * Runs a program, collects its standard output and records how it ended. exec() spawns the program
 * directly with a pipe on its stdout, reads until the pipe closes and then reaps the child.
 * shellWithStatus() passes a command line to /bin/sh through exec() and logs the outcome, and
 * shell() reduces that to the text. All of them block until the child is done.
 */
#include "NvCommonLib/Script.h"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "NvCommonLib/NvLog.h"

extern char** environ;

namespace {
// Valid UTF-8, NUL bytes included (GLib's validator stops at them).
bool isUtf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const char* end = nullptr;
        if (g_utf8_validate_len(bytes.data(), bytes.size(), &end)) return true;
        if (*end != '\0') return false;
        bytes.remove_prefix(static_cast<std::size_t>(end - bytes.data()) + 1);
    }
    return true;
}

class FileActions {
public:
    FileActions() { mOk = posix_spawn_file_actions_init(&mActions) == 0; }
    ~FileActions() {
        if (mOk) posix_spawn_file_actions_destroy(&mActions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return mOk; }
    posix_spawn_file_actions_t* get() { return &mActions; }

private:
    posix_spawn_file_actions_t mActions{};
    bool mOk = false;
};

class Fd {
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }
    // Setting -1 after closing lets exec() close an end early without the destructor closing the
    // same number again.
    void reset() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }

private:
    int mFd;
};

std::string argumentList(const std::vector<std::string>& argv) {
    std::string s = "(";
    // Starts at 1, leaving the program itself out of the logged list.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (i > 1) s += ", ";
        s += '"' + argv[i] + '"';
    }
    return s + ")";
}
}  // namespace

std::optional<std::string> ScriptResult::text() const {
    if (!isUtf8(output)) return std::nullopt;
    return output;
}

ScriptResult Script::exec(const std::vector<std::string>& argv) {
    ScriptResult result;
    if (argv.empty() || argv[0].empty()) return result;

    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 puts on its stdout
    // does not carry the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);

    FileActions actions;
    if (!actions.ok() || posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0) return result;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0].c_str(), actions.get(), nullptr, args.data(), environ) != 0) return result;
    result.started = true;
    // The parent must drop its write end, or the read loop would never see end of file.
    writeEnd.reset();

    char buffer[16384];
    // Reads everything before waiting: a child that fills the pipe would block on its write and
    // never exit.
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    readEnd.reset();

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid) {
        if (WIFEXITED(status)) {
            result.exited = true;
            result.exitStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.termSignal = WTERMSIG(status);
        }
    }
    return result;
}

ScriptResult Script::shellWithStatus(const std::string& command) {
    // The shell interprets the command, so a value placed in it as one literal word has to go
    // through shellQuote().
    const std::vector<std::string> argv{"/bin/sh", "-c", command};
    auto result = exec(argv);
    const auto text = result.text();
    NVLOG_LD("exec shell arguments: %s, \nresult: %s", argumentList(argv).c_str(), text ? text->c_str() : "(null)");
    return result;
}

std::optional<std::string> Script::shell(const std::string& command) {
    auto result = shellWithStatus(command);
    // A nonzero exit status still returns the output; nullopt means the shell did not start or the
    // output is not UTF-8.
    if (!result.started) return std::nullopt;
    return result.text();
}

std::string Script::shellQuote(std::string_view value) {
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}
