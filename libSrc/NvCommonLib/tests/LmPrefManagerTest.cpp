/*
 * Tests the preference store, a JSON file under the user's configuration directory, for
 * persistence, layering over registered defaults, concurrent writers, killed writers and damaged
 * files. Each test works in scoped user directories, so it starts with no stored values. Child
 * processes do part of the work, which shows that values travel through the file and not through
 * memory, and they report by exit code because a failed expectation in a child would not reach the
 * parent.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>
#include <thread>

#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/LmPrefManager.h"
#include "nvtest/NvTest.h"

namespace {
// Runs f in a child process and waits for it; the child exits 0 when f returns.
template <class F>
int inChild(F&& f) {
    const pid_t pid = fork();
    if (pid == 0) {
        f();
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent,
        // which could print output twice.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, so a crash cannot pass for exit code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes permission bits bind this process even when it runs as root.
void dropFileAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // On failure the rights stay as they were; the caller finds out by trying to open the file.
    if (syscall(SYS_capget, &header, data) != 0) return;
    // Each data element holds 32 capability bits, so cap / 32 picks the element and cap % 32 the
    // bit. Only the effective set is changed.
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    syscall(SYS_capset, &header, data);
}
}  // namespace

TEST(LmPrefManager, ValuesSurviveANewProcessAndRemovalPersists) {
    nvtest::ScopedUserDirs dirs;
    // The child writes and the parent reads, so the values can only arrive through the file.
    ASSERT_EQ(inChild([] {
                  LmPrefManager::setObject(nlohmann::json{{"token", "t"}, {"id", 7}}, "userInfo");
                  LmPrefManager::setObject(nlohmann::json(1234), "meetingDuration");
              }),
              0);
    EXPECT_EQ(LmPrefManager::storePath(), dirs.configHome() + "/Qola/preferences.json");
    auto v = LmPrefManager::objectForKey("userInfo");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["id"], 7);
    EXPECT_EQ(*LmPrefManager::objectForKey("meetingDuration"), 1234);

    LmPrefManager::removeKey("meetingDuration");
    LmPrefManager::removeKey("never-written");
    LmPrefManager::setObject(std::nullopt, "userInfo");  // an absent value removes the key
    ASSERT_EQ(inChild([] {
                  if (LmPrefManager::objectForKey("meetingDuration") || LmPrefManager::objectForKey("userInfo")) _exit(3);
              }),
              0);
}

TEST(LmPrefManager, RegisteredDefaultsSitBelowStoredValues) {
    nvtest::ScopedUserDirs dirs;
    // Has to run before the default is registered, to show that an unknown key gives nothing.
    EXPECT_FALSE(LmPrefManager::objectForKey("fontSize"));
    LmPrefManager::registerDefault({{"fontSize", 14}});
    EXPECT_EQ(*LmPrefManager::objectForKey("fontSize"), 14);
    LmPrefManager::setObject(nlohmann::json(18), "fontSize");
    EXPECT_EQ(*LmPrefManager::objectForKey("fontSize"), 18);
    LmPrefManager::removeKey("fontSize");
    // Removal deletes only the stored 18, and the default of 14 shows through again.
    EXPECT_EQ(*LmPrefManager::objectForKey("fontSize"), 14);
}

// The writers are fresh runs of this program (a process that forks after it has started threads may
// inherit a lock held forever), each writing from two threads at once.
TEST(LmPrefManager, ConcurrentWritersInSeveralProcessesLoseNoKey) {
    // Yields names such as k3_1_9, so the 4 x 2 x 10 writes use 80 distinct keys and a missing one
    // means a lost update.
    const auto key = [](int p, int t, int n) {
        return nvtest::joined("k", p, "_", t, "_", n);
    };
    // The same test body serves as parent and as writer, told apart by this variable. The writer
    // returns before the scoped directories are set up below, so it uses the parent's store.
    if (const char* writer = std::getenv("NV_PREF_WRITER")) {
        const int p = std::atoi(writer);
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                for (int n = 0; n < 10; ++n) LmPrefManager::setObject(nlohmann::json(n), key(p, t, n));
            });
        }
        for (auto& th : threads) th.join();
        return;
    }
    nvtest::ScopedUserDirs dirs;
    // One thread per run, so that the four writer processes overlap instead of following one
    // another.
    std::vector<std::thread> runs;
    std::atomic<int> started{0};
    for (int p = 0; p < 4; ++p) {
        runs.emplace_back([&, p] {
            if (nvtest::runThisTest("LmPrefManager.ConcurrentWritersInSeveralProcessesLoseNoKey", "NV_PREF_WRITER",
                                    std::to_string(p)))
                ++started;
        });
    }
    for (auto& r : runs) r.join();
    // Stops here if a writer did not run, since its absent keys would otherwise look like lost
    // updates.
    ASSERT_EQ(started.load(), 4);
    for (int p = 0; p < 4; ++p)
        for (int t = 0; t < 2; ++t)
            for (int n = 0; n < 10; ++n) EXPECT_TRUE(LmPrefManager::objectForKey(key(p, t, n))) << key(p, t, n);
}

TEST(LmPrefManager, AWriterKilledMidWriteLeavesAWholeFile) {
    nvtest::ScopedUserDirs dirs;
    LmPrefManager::setObject(nlohmann::json("before"), "stable");
    // A large value makes each write take longer, so the kill is more likely to land inside one.
    const std::string big(200000, 'x');
    for (int round = 0; round < 5; ++round) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Loops until killed, so the child never reaches the parent's code below.
            for (int n = 0;; ++n) LmPrefManager::setObject(nlohmann::json(big + std::to_string(n)), "big");
        }
        // Delays of 5, 12, 19, 26 and 33 ms move the kill to different points of the write cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Reads the raw file, because the manager would answer a damaged one with defaults and
        // hide the damage.
        const auto text = nvtest::readFile(LmPrefManager::storePath());
        auto parsed = jsonObjectFromText(text);
        ASSERT_TRUE(parsed && parsed->is_object()) << "round " << round;
        EXPECT_EQ((*parsed)["stable"], "before");
    }
}

// A preferences file that exists but cannot be read or is not a JSON object is never replaced: the
// write is dropped (the stored preferences are worth more than the one change), reads give the
// registered defaults. An empty file is an empty store.
TEST(LmPrefManager, AnUnreadableOrCorruptFileIsNeverReplaced) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        bool writable;  // whether the write replaces the file
    };
    // The array and text cases are valid JSON but not objects, and are refused just like text that
    // does not parse.
    const Case cases[] = {
        {"unreadable", R"({"userInfo":{"id":7}})", 0000, false},
        {"corrupt JSON", R"({"userInfo":{"id":7},)", 0600, false},
        {"array", R"([{"userInfo":7}])", 0600, false},
        {"text", R"("userInfo")", 0600, false},
        {"zero-length", "", 0600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nvtest::ScopedUserDirs dirs;
        const std::string path = LmPrefManager::storePath();
        // Parent before child, since mkdir creates one level at a time.
        for (const auto& dir : {dirs.configHome(), dirs.configHome() + "/Qola"})
            ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
        nvtest::writeFile(path, c.content);
        // Comes after the write, as mode 0000 could block it.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // Dropping the rights and registering the default stay confined to the child. Its exit
        // codes tell the failures apart: 2 for a lost default, 3 for a write with the wrong
        // visibility, 4 for a key still readable after removal.
        const int rc = inChild([&] {
            dropFileAccessOverride();
            if (c.mode == 0000) {
                const int fd = ::open(path.c_str(), O_RDONLY);
                if (fd >= 0) _exit(77);  // cannot make the file unreadable here
            }
            LmPrefManager::registerDefault({{"fontSize", 14}});
            LmPrefManager::setObject(nlohmann::json("dark"), "theme");
            // An empty optional also compares unequal to 14, so a missing default fails here too.
            if (LmPrefManager::objectForKey("fontSize") != nlohmann::json(14)) _exit(2);
            if (LmPrefManager::objectForKey("theme").has_value() != c.writable) _exit(3);
            if (!c.writable) {
                LmPrefManager::removeKey("userInfo");
                if (LmPrefManager::objectForKey("userInfo")) _exit(4);
            }
        });
        if (rc == 77) {
            ::chmod(path.c_str(), 0600);
            // Leaves the whole test, not just this case, so the mode is restored first.
            GTEST_SKIP() << "permission bits do not bind this process";
        }
        EXPECT_EQ(rc, 0);
        // The parent has to read the file next, which mode 0000 could prevent.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        if (c.writable) {
            // Only theme is in the file: the registered fontSize is not written along with it.
            EXPECT_EQ(jsonObjectFromText(nvtest::readFile(path)), nlohmann::json({{"theme", "dark"}}));
        } else {
            // Identical bytes show that both the write and the removal were dropped.
            EXPECT_EQ(nvtest::readFile(path), c.content);
        }
    }
}
