// The road of the audio chunks from the writer's thread (the recorder's queue in the program) to
// the speech socket: in order and whole, also while the main thread is busy and around a stop and a
// new start, and without an allocation per chunk on the writer's thread once warm.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <thread>

#include "KitTestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocation hooks (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#define KIT_TEST_COUNTS_ALLOCATIONS 1
#endif

using namespace kittest;

namespace {

// A thread that runs the work it is given, one piece at a time, and says when it has.
class WriterThread {
public:
    WriterThread() : mThread([this] { run(); }) {}
    ~WriterThread() {
        {
            std::lock_guard lk(mMutex);
            mQuit = true;
        }
        mCv.notify_all();
        mThread.join();
    }
    // Runs work on the thread and waits for it.
    void run(std::function<void()> work) {
        std::unique_lock lk(mMutex);
        mWork = std::move(work);
        mCv.notify_all();
        mCv.wait(lk, [&] { return !mWork; });
    }

private:
    void run() {
        std::unique_lock lk(mMutex);
        for (;;) {
            mCv.wait(lk, [&] { return mQuit || mWork; });
            if (mQuit) return;
            mWork();
            mWork = nullptr;
            mCv.notify_all();
        }
    }
    std::mutex mMutex;
    std::condition_variable mCv;
    std::function<void()> mWork;
    bool mQuit = false;
    std::thread mThread;
};

class ChunkRoadTest : public KitTest {
protected:
    // One chunk of the pattern written into the same vector each time, as the engine does.
    void writeInPlace(NvMeetingKit::Bytes& chunk, std::int64_t duration) {
        chunk.resize(6400);
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const std::uint64_t k = written + i;
            chunk[i] = static_cast<std::uint8_t>((k * 7 + k / 251) & 0xFF);
        }
        written += chunk.size();
        kit.writeData(std::move(chunk), duration);
    }
};

TEST_F(ChunkRoadTest, ChunksWrittenWhileTheMainThreadIsBusyArriveInOrderAroundAStopAndAStart) {
    ASSERT_TRUE(start("first"));
    ASSERT_TRUE(waitReady());
    // The main thread runs nothing while the writer writes the first meeting's audio, stops it,
    // starts the next and writes its audio: every chunk waits for the main thread.
    std::uint64_t firstBytes = 0;
    std::thread writer([&] {
        write(150);
        firstBytes = written;
        kit.stop();
        start("second");
        write(150);
    });
    writer.join();
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(server.speech().heldBytes("first"), firstBytes);
    EXPECT_TRUE(server.speech().heldStream("first") == writtenStream().substr(0, firstBytes))
        << "the first meeting's stream holds its own chunks, whole and in order";
    ASSERT_TRUE(kit.stop());
    ASSERT_TRUE(nvtest::runUntil([&] { return rec->count("stop") == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(server.speech().heldBytes("second"), written - firstBytes);
    EXPECT_TRUE(server.speech().heldStream("second") == writtenStream(firstBytes))
        << "the chunks written after the start went to the new meeting, none before it";
    EXPECT_EQ(server.speech().emptyFrames(), 2);
}

TEST_F(ChunkRoadTest, ABusyMainThreadCatchesUpWithEveryChunkInOrder) {
    ASSERT_TRUE(start("catch-up"));
    ASSERT_TRUE(waitReady());
    WriterThread writer;
    NvMeetingKit::Bytes chunk;
    // Bursts of chunks while the main thread is busy, each caught up before the next.
    for (int burst = 0; burst < 5; ++burst) {
        writer.run([&] {
            for (int i = 0; i < 40; ++i) writeInPlace(chunk, 100);
        });
        ASSERT_TRUE(nvtest::runUntil([&] { return server.speech().heldBytes("catch-up") == written; }));
    }
    EXPECT_TRUE(server.speech().heldStream("catch-up") == writtenStream());
    ASSERT_TRUE(stopAndWait());
    EXPECT_EQ(kit.getMeetingDuration(), 20000);
}

TEST_F(ChunkRoadTest, ASteadyStreamTakesNoAllocationOnTheWritersThread) {
#ifndef KIT_TEST_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "counts allocations through the sanitizer's hooks";
#else
    static thread_local bool counting = false;
    static std::atomic<int> allocations{0};
    static const bool installed = [] {
        __sanitizer_install_malloc_and_free_hooks(
            [](const volatile void*, std::size_t) {
                if (counting) ++allocations;
            },
            [](const volatile void*) {});
        return true;
    }();
    ASSERT_TRUE(installed);
    ASSERT_TRUE(start("steady"));
    ASSERT_TRUE(waitReady());
    WriterThread writer;
    NvMeetingKit::Bytes chunk;
    // Each chunk goes out before the next is written, as at the pace of the sound. A duration of 0
    // keeps the once-a-second duration report (which calls the delegates) out of the count.
    const auto oneChunk = [&](bool count) {
        writer.run([&] {
            counting = count;
            writeInPlace(chunk, 0);
            counting = false;
        });
        return nvtest::runUntil([&] { return server.speech().heldBytes("steady") == written; });
    };
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(oneChunk(false));  // warm-up
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(oneChunk(true));
    EXPECT_EQ(allocations.load(), 0) << "allocations on the writer's thread in 100 chunks";
    EXPECT_TRUE(server.speech().heldStream("steady") == writtenStream());
#endif
}

}  // namespace
