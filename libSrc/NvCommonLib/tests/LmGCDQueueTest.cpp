#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/MainQueue.h"
#include "nvtest/NvTest.h"

TEST(LmGCDQueue, LabelsAreMadeFromTheName) {
    LmGCDQueue a("recorder"), b("recorder");
    EXPECT_EQ(a.serialQueueName(), "com.nuvoro.queue_serial_recorder");
    EXPECT_EQ(a.concurrentQueueName(), "com.nuvoro.queue_concurrent_recorder");
    EXPECT_EQ(a.serialQueueName(), b.serialQueueName());
    // Same labels, separate queues: a task blocked on one does not hold up the other.
    std::atomic<bool> release{false}, ranB{false};
    a.dispatch_async([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    b.dispatch_sync([&] { ranB = true; });
    EXPECT_TRUE(ranB);
    release = true;
    a.dispatch_sync([] {});
}

TEST(LmGCDQueue, SerialHalfRunsTasksOneAtATimeInSubmissionOrderUnderContention) {
    LmGCDQueue q("order");
    std::mutex m;
    std::vector<int> seen[4];
    std::vector<int> all;
    std::atomic<int> inside{0}, maxInside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 250; ++n) {
                q.dispatch_async([&, t, n] {
                    const int now = ++inside;
                    maxInside = std::max(maxInside.load(), now);
                    {
                        std::lock_guard lk(m);
                        seen[t].push_back(n);
                        all.push_back(t);
                    }
                    --inside;
                });
            }
        });
    }
    for (auto& th : threads) th.join();
    q.dispatch_sync([] {});
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_EQ(all.size(), 1000u);
    for (auto& s : seen) {
        ASSERT_EQ(s.size(), 250u);
        for (int n = 0; n < 250; ++n) EXPECT_EQ(s[n], n);
    }
}

TEST(LmGCDQueue, DispatchSyncWaitsAndEmptyTasksAreHarmless) {
    LmGCDQueue q("sync");
    int value = 0;
    q.dispatch_async(nullptr);
    q.dispatch_async([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        value = 1;
    });
    q.dispatch_sync([&] { value *= 10; });
    EXPECT_EQ(value, 10);
    bool onSerial = false;
    q.dispatch_sync([&] { onSerial = q.isCurrentSerial(); });
    EXPECT_TRUE(onSerial);
    EXPECT_FALSE(q.isCurrentSerial());
}

TEST(LmGCDQueue, ConcurrentHalfLetsTasksOverlap) {
    LmGCDQueue q("conc");
    std::atomic<int> arrived{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i) {
        q.dispatch_async(
            [&] {
                ++arrived;
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (arrived < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
                if (arrived == 2) overlapped = true;
                ++done;
            },
            1);
    }
    ASSERT_TRUE(nvtest::runUntil([&] { return done == 2; }));
    EXPECT_TRUE(overlapped);
}

// Tasks that wait for each other all run at once, also when the pool had idle workers when they
// came: a task is never left queued behind busy workers.
TEST(LmGCDQueue, PoolTasksNeverWaitForABusyWorker) {
    std::atomic<int> warm{0};
    for (int i = 0; i < 4; ++i) LmGCDQueue::dispatchGlobal([&] { ++warm; });
    ASSERT_TRUE(nvtest::runUntil([&] { return warm == 4; }));
    nvtest::spinFor(std::chrono::milliseconds(20));  // the workers are idle again

    constexpr int kTasks = 8;
    std::atomic<int> started{0}, done{0};
    std::atomic<bool> giveUp{false};
    for (int i = 0; i < kTasks; ++i) {
        LmGCDQueue::dispatchGlobal([&] {
            ++started;
            while (started < kTasks && !giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++done;
        });
    }
    EXPECT_TRUE(nvtest::runUntil([&] { return started == kTasks; }, std::chrono::seconds(10)));
    giveUp = true;
    ASSERT_TRUE(nvtest::runUntil([&] { return done == kTasks; }, std::chrono::seconds(10)));
}

namespace {
// The kernel's id of the calling thread, and whether that thread still exists in this process.
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
bool threadAlive(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }
}  // namespace

// Work that keeps coming to an idle serial half runs on the one thread the queue keeps, not on a
// fresh thread each time.
TEST(LmGCDQueue, SerialHalfKeepsOneThreadWhileWorkComes) {
    LmGCDQueue q("one-thread");
    std::mutex m;
    std::set<pid_t> threads;  // kernel ids: a new thread may reuse an ended one's std::thread::id
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the queue is idle again
        q.dispatch_async([&] {
            std::lock_guard lk(m);
            threads.insert(threadId());
            ++ran;
        });
    }
    ASSERT_TRUE(nvtest::runUntil([&] { return ran == 10; }));
    std::lock_guard lk(m);
    EXPECT_EQ(threads.size(), 1u);
}

// Dropping a queue runs the tasks it already has, in order, and then its thread ends at once
// instead of idling for a queue nobody can reach.
TEST(LmGCDQueue, DroppedQueueRunsItsTasksAndItsThreadEnds) {
    std::atomic<bool> release{false};
    std::atomic<pid_t> worker{0};
    std::mutex m;
    std::vector<int> order;
    {
        LmGCDQueue q("dropped");
        q.dispatch_async([&] {
            worker = threadId();
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        for (int i = 0; i < 5; ++i) {
            q.dispatch_async([&, i] {
                std::lock_guard lk(m);
                order.push_back(i);
            });
        }
    }
    release = true;
    ASSERT_TRUE(nvtest::runUntil([&] {
        std::lock_guard lk(m);
        return order.size() == 5;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    ASSERT_NE(worker.load(), 0);
    EXPECT_TRUE(nvtest::runUntil([&] { return !threadAlive(worker); }, std::chrono::seconds(5)));
}

// The thread of a queue that stays idle ends after a while, and work that comes later still runs.
TEST(LmGCDQueue, IdleSerialThreadEndsAndWorkLaterStillRuns) {
    LmGCDQueue q("idle");
    pid_t first = 0;
    q.dispatch_sync([&] { first = threadId(); });
    EXPECT_TRUE(nvtest::runUntil([&] { return !threadAlive(first); }, std::chrono::seconds(20)));
    bool ran = false;
    q.dispatch_sync([&] { ran = q.isCurrentSerial(); });
    EXPECT_TRUE(ran);
}

TEST(MainQueue, WorkFromOtherThreadsRunsOnTheMainThread) {
    ASSERT_TRUE(MainQueue::isMainThread());
    std::atomic<int> onMain{0}, count{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            EXPECT_FALSE(MainQueue::isMainThread());
            MainQueue::post([&] {
                if (MainQueue::isMainThread()) ++onMain;
                ++count;
            });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(nvtest::runUntil([&] { return count == 4; }));
    EXPECT_EQ(onMain.load(), 4);

    bool ranInline = false;
    MainQueue::dispatch([&] { ranInline = true; });
    EXPECT_TRUE(ranInline);
    bool posted = false;
    MainQueue::post([&] { posted = true; });
    EXPECT_FALSE(posted);  // never inline
    EXPECT_TRUE(nvtest::runUntil([&] { return posted; }));

    int fromThread = 0;
    std::thread([&] { MainQueue::dispatchSync([&] { fromThread = MainQueue::isMainThread() ? 1 : 2; }); }).detach();
    EXPECT_TRUE(nvtest::runUntil([&] { return fromThread != 0; }));
    EXPECT_EQ(fromThread, 1);
}

TEST(MainQueue, DelayedWorkRunsLaterAndCanBeCancelled) {
    // Which of two due tasks runs first depends on how late the loop gets to them, so the delay is
    // checked by the time each one ran, not by their order.
    using Clock = std::chrono::steady_clock;
    std::vector<int> ran;
    Clock::time_point lateRanAt{};
    const auto posted = Clock::now();
    MainQueue::postDelayed(std::chrono::milliseconds(40), [&] {
        ran.push_back(2);
        lateRanAt = Clock::now();
    });
    const auto id = MainQueue::postDelayed(std::chrono::milliseconds(10), [&] { ran.push_back(99); });
    MainQueue::postDelayed(std::chrono::milliseconds(0), [&] { ran.push_back(1); });
    MainQueue::cancel(id);
    MainQueue::cancel(0);
    // Once the 40 ms task has run, the cancelled 10 ms one would have run too (it fell due first).
    EXPECT_TRUE(nvtest::runUntil([&] { return lateRanAt != Clock::time_point(); }));
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // The loop keeps its clock in whole microseconds, so allow for that rounding.
    EXPECT_GE(lateRanAt - posted, std::chrono::milliseconds(39));
    MainQueue::cancel(id);  // spent: harmless
}
