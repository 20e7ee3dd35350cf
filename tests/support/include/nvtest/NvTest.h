#pragma once
// Shared test helpers: drive the main loop, temporary folders, scoped environment variables.
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace nvtest {

// Runs the default GLib main context until pred() holds or the time-out passes. Returns pred().
bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the default main context for the given time.
void spinFor(std::chrono::milliseconds duration);
// Time this thread has spent runnable but waiting for a processor (the scheduler's run-queue wait);
// 0 where the kernel does not tell. What a busy machine, not the code, kept a thread waiting.
std::chrono::nanoseconds runQueueWait();

// A fresh folder under /tmp, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Sets (or with nullopt unsets) an environment variable and restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    std::optional<std::string> mOld;
};

// Points XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_STATE_HOME at a fresh temporary folder for one test.
class ScopedUserDirs {
public:
    ScopedUserDirs();
    const std::string& root() const { return mDir.path(); }
    std::string dataHome() const { return mDir.path() + "/data"; }
    std::string configHome() const { return mDir.path() + "/config"; }
    std::string stateHome() const { return mDir.path() + "/state"; }

private:
    TempDir mDir;
    ScopedEnv mData;
    ScopedEnv mConfig;
    ScopedEnv mState;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// Runs this test program again for the one test named, with the variable `name` set to `value` in
// its environment, and waits for it to end. Its standard output, or nullopt when it could not be
// started. With keepOutput false the output goes to /dev/null: for a run whose own children could
// keep the output open after it ended.
std::optional<std::string> runThisTest(const std::string& test, const std::string& name, const std::string& value,
                                       bool keepOutput = true);

// How many of the whitespace-separated words of text are among words (a recogniser's transcript
// against the words that were spoken).
int countWords(const std::string& text, const std::vector<std::string>& words);

// The parts written one after the other ("w", 7 -> "w7"). Texts built by appending: GCC 12 at -O3
// wrongly warns about a literal prepended to a temporary string ("w" + std::to_string(i)).
template <class... Parts>
std::string joined(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// The source tree (for fixtures) and the build tree (for helper programs).
std::string sourceDir();
std::string buildDir();

}  // namespace nvtest
