// Crash safety of the upload: a child process uploads a recording left in the cache and is killed
// (SIGKILL) at random points around its appends, the part deletions and the table writes that
// follow them; every restart resumes, and in the end the object holds every part exactly once.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "UploadSupport.h"

using namespace uploadtest;

namespace {

constexpr const char* kChildVariable = "NV_UPLOAD_CRASH_CHILD";

// The child: the uploader of the application, started as after a login, until the cache is empty.
TEST(UploadCrash, Child) {
    const char* dir = std::getenv(kChildVariable);
    if (!dir) GTEST_SKIP() << "runs as the child of KilledAtRandomPointsLosesNothing";
    OSSUploadDB db(std::string(dir) + "/meeting.db");
    OSSUploader u(db);
    u.create();
    const std::string root = u.rootPath();
    EXPECT_TRUE(nvtest::runUntil([&] { return listDir(root).empty(); }, std::chrono::seconds(120)));
    std::atomic<bool> done{false};
    std::thread t([&] {
        u.drain();
        done = true;
    });
    nvtest::runUntil([&] { return done.load(); });
    t.join();
}

class UploadCrashTest : public UploadFixture {
protected:
    // Starts the child; its pid, or -1.
    GPid spawnChild() {
        gchar* link = g_file_read_link("/proc/self/exe", nullptr);
        const std::string self = link ? link : "";
        g_free(link);
        std::string filter = "--gtest_filter=UploadCrash.Child";
        gchar* argv[] = {const_cast<gchar*>(self.c_str()), filter.data(), nullptr};
        gchar** envp = g_environ_setenv(g_get_environ(), kChildVariable, dir.path().c_str(), TRUE);
        // The user's record is read from its private file: a keyring round trip in each of a hundred
        // short-lived children only costs time.
        envp = g_environ_setenv(envp, "DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), TRUE);
        GPid pid = -1;
        const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
        if (!g_spawn_async(nullptr, argv, envp, flags, nullptr, nullptr, &pid, nullptr)) pid = -1;
        g_strfreev(envp);
        return pid;
    }

    // Waits for the child's end; its wait status, or -1 when it did not end in time (it is then killed).
    static int reap(GPid pid, const std::shared_ptr<std::atomic<bool>>& alive) {
        int status = -1;
        const bool ended = nvtest::runUntil(
            [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(90));
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            status = -1;
        }
        *alive = false;
        return status;
    }
};

TEST_F(UploadCrashTest, KilledAtRandomPointsLosesNothing) {
    const std::string root = *FileUtils::createCacheDir() + "/Cache";
    const std::string key = "kZ";
    std::filesystem::create_directories(root + "/" + key);
    std::string expected;
    constexpr int kParts = 100;
    for (int i = 1; i <= kParts; ++i) {
        // One length for all parts, so a part can never be told from another by its size.
        std::string part(1000, static_cast<char>('a' + i % 26));
        const std::string label = nvtest::joined("#", i, "#");
        part.replace(0, label.size(), label);
        nvtest::writeFile(root + "/" + key + "/" + std::to_string(i) + ".mp3", part);
        expected += part;
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    int runs = 0, kills = 0;
    bool finishedEarly = false;
    // Thirty-six kills (a third of them as the append is taken, the others up to 25 ms after it, each
    // seed a new set of points), or as many as a loaded machine manages in a minute (each child is a
    // sanitised process that takes a while to start). More parts than two per kill: the uploader
    // never finishes before the last kill.
    const auto killingEnds = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kills < 36 && !finishedEarly && std::chrono::steady_clock::now() < killingEnds) {
        const int target = static_cast<int>(oss().appends().size()) + 1 + static_cast<int>(random() % 2);
        const bool atOnce = random() % 3 == 0;
        const unsigned delayMs = random() % 25;
        const GPid pid = spawnChild();
        ASSERT_GT(pid, 0);
        auto alive = std::make_shared<std::atomic<bool>>(true);
        auto fired = std::make_shared<bool>(false);
        oss().setAppendObserver([&, pid, alive, fired](int) {
            if (*fired || static_cast<int>(oss().appends().size()) < target) return;
            *fired = true;
            if (atOnce) {
                ::kill(pid, SIGKILL);  // the append is in, its reply never read
            } else {
                MainQueue::postDelayed(std::chrono::milliseconds(delayMs), [pid, alive] {
                    if (*alive) ::kill(pid, SIGKILL);
                });
            }
        });
        const int status = reap(pid, alive);
        ++runs;
        ASSERT_NE(status, -1) << "a child hung; seed " << seed;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
            ++kills;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; seed " << seed;
            finishedEarly = true;
        }
    }
    oss().setAppendObserver({});
    if (!finishedEarly) {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        const GPid pid = spawnChild();
        ASSERT_GT(pid, 0);
        const int status = reap(pid, alive);
        ++runs;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; seed " << seed;
    }
    const std::string object = oss().object("prod/v1/" + key + ".mp3");
    int lost = 0;
    for (int i = 1; i <= kParts; ++i) {
        if (object.find(nvtest::joined("#", i, "#")) == std::string::npos) ++lost;
    }
    std::printf("upload crash safety: %d runs, %d killed, %d parts lost, object %s the parts (seed %u)\n", runs, kills, lost,
                object == expected ? "equals" : "DIFFERS FROM", seed);
    RecordProperty("runs", runs);
    RecordProperty("kills", kills);
    RecordProperty("lost", lost);
    EXPECT_GE(kills, 10) << "too few kills to say much";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(object.size(), expected.size());
    EXPECT_TRUE(object == expected) << "seed " << seed;
    EXPECT_TRUE(listDir(root).empty());
}

}  // namespace
