#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(LmPrefManager, ValuesSurviveANewProcessAndRemovalPersists) {
    nvtest::ScopedUserDirs dirs;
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
    EXPECT_FALSE(LmPrefManager::objectForKey("fontSize"));
    LmPrefManager::registerDefault({{"fontSize", 14}});
    EXPECT_EQ(*LmPrefManager::objectForKey("fontSize"), 14);
    LmPrefManager::setObject(nlohmann::json(18), "fontSize");
    EXPECT_EQ(*LmPrefManager::objectForKey("fontSize"), 18);
    LmPrefManager::removeKey("fontSize");
    EXPECT_EQ(*LmPrefManager::objectForKey("fontSize"), 14);
}

// The writers are fresh runs of this program (a process that forks after it has started threads may
// inherit a lock held forever), each writing from two threads at once.
TEST(LmPrefManager, ConcurrentWritersInSeveralProcessesLoseNoKey) {
    const auto key = [](int p, int t, int n) {
        return "k" + std::to_string(p) + "_" + std::to_string(t) + "_" + std::to_string(n);
    };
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
    ASSERT_EQ(started.load(), 4);
    for (int p = 0; p < 4; ++p)
        for (int t = 0; t < 2; ++t)
            for (int n = 0; n < 10; ++n) EXPECT_TRUE(LmPrefManager::objectForKey(key(p, t, n))) << key(p, t, n);
}

TEST(LmPrefManager, AWriterKilledMidWriteLeavesAWholeFile) {
    nvtest::ScopedUserDirs dirs;
    LmPrefManager::setObject(nlohmann::json("before"), "stable");
    const std::string big(200000, 'x');
    for (int round = 0; round < 5; ++round) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int n = 0;; ++n) LmPrefManager::setObject(nlohmann::json(big + std::to_string(n)), "big");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const auto text = nvtest::readFile(LmPrefManager::storePath());
        auto parsed = jsonObjectFromText(text);
        ASSERT_TRUE(parsed && parsed->is_object()) << "round " << round;
        EXPECT_EQ((*parsed)["stable"], "before");
    }
}
