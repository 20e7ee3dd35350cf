/*
 * Gives tests their common tools: waits that keep the GLib main loop turning, temporary
 * directories and environment changes undone on destruction, file helpers, and a way to run one
 * test again in a child process. The waits iterate the default main context on the calling thread,
 * so callbacks queued there run inside them.
 */
#include "nvtest/NvTest.h"

#include <glib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nvtest {

bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    GMainContext* ctx = g_main_context_default();
    while (!pred()) {
        // Asked once more at the deadline, in case the condition has come true since the loop's
        // check.
        if (std::chrono::steady_clock::now() >= end) return pred();
        // Sleeps only when nothing was dispatched, so a full queue is worked off without pauses.
        if (!g_main_context_iteration(ctx, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    // The extra second keeps the outer limit from cutting the wait short.
    runUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration + std::chrono::seconds(1));
}

std::chrono::nanoseconds runQueueWait() {
    std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (!f) return {};
    unsigned long long running = 0, waiting = 0;
    const int n = std::fscanf(f, "%llu %llu", &running, &waiting);
    std::fclose(f);
    // Zero stands both for no waiting and for figures that could not be read.
    return n == 2 ? std::chrono::nanoseconds(waiting) : std::chrono::nanoseconds{};
}

TempDir::TempDir() {
    std::string tmpl = "/tmp/nvtest.XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    mPath = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken rights away from the directory, which would block its removal. The
    // error_code forms keep the destructor from throwing.
    std::filesystem::permissions(mPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(mPath, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : mName(std::move(name)) {
    // An empty mOld means the variable was not set, which differs from set to nothing and is
    // restored by unsetting.
    if (const char* old = std::getenv(mName.c_str())) mOld = old;
    if (value) {
        ::setenv(mName.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(mName.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (mOld) {
        ::setenv(mName.c_str(), mOld->c_str(), 1);
    } else {
        ::unsetenv(mName.c_str());
    }
}

// The paths come from mDir, so it has to be declared ahead of the three variables.
ScopedUserDirs::ScopedUserDirs()
    : mData("XDG_DATA_HOME", mDir.path() + "/data"), mConfig("XDG_CONFIG_HOME", mDir.path() + "/config"),
      mState("XDG_STATE_HOME", mDir.path() + "/state") {}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string sourceDir() {
    if (const char* v = std::getenv("NV_SOURCE_DIR")) return v;
    return NV_TEST_SOURCE_DIR;
}
std::string buildDir() {
    if (const char* v = std::getenv("NV_BUILD_DIR")) return v;
    return NV_TEST_BUILD_DIR;
}

std::optional<std::string> runThisTest(const std::string& test, const std::string& name, const std::string& value,
                                       bool keepOutput) {
    gchar* link = g_file_read_link("/proc/self/exe", nullptr);
    const std::string self = link ? link : "";
    g_free(link);
    const std::string filter = "--gtest_filter=" + test;
    gchar* argv[] = {const_cast<gchar*>(self.c_str()), const_cast<gchar*>(filter.c_str()), nullptr};
    // g_environ_setenv may move the array, so only the returned pointer is kept and freed. This
    // process's own environment stays as it is.
    gchar** env = g_environ_setenv(g_get_environ(), name.c_str(), value.c_str(), TRUE);
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDERR_TO_DEV_NULL | (keepOutput ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL));
    gchar* out = nullptr;
    const gboolean ran =
        g_spawn_sync(nullptr, argv, env, flags, nullptr, nullptr, keepOutput ? &out : nullptr, nullptr, nullptr, nullptr);
    g_strfreev(env);
    std::string text = out ? out : "";
    g_free(out);
    // nullopt means the child could not be run. A failing test still gives its text, as the exit
    // status is not looked at.
    if (!ran) return std::nullopt;
    return text;
}

int countWords(const std::string& text, const std::vector<std::string>& words) {
    std::istringstream in(text);
    int n = 0;
    for (std::string w; in >> w;) {
        // Whole words between white space are compared: "a b a," holds "a" once.
        for (const auto& k : words) n += w == k;
    }
    return n;
}

}  // namespace nvtest
