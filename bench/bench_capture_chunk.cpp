// One 100 ms chunk of the capture path: the sound server hands the recorder 12,808 bytes (16 kHz,
// 4 channels, 16-bit) in five deliveries; the recorder cuts them into its buffer, keeps channels 0
// and 2 (6,404 bytes) and hands the chunk to the speech kit, which frames it for its socket.
//
// Per chunk: copies of the audio (counted where the bytes move to new storage), allocations (a
// replaced global operator new counts them) and time.
//
// The kit's side here is what the kit does with a chunk today: writeData takes it by const
// reference and keeps a shared copy for the main thread, and the socket builds its frame from it.
// Once the kit takes a chunk by move (writeData(Bytes&&, duration)), handToKit below calls it.
//
// BM_KitSide follows a chunk through the kit as the program runs it, in a meeting against the
// cloud stand-in (its own process): the writer (the recorder's queue in the program) hands the kit
// a chunk by move, refilling the vector the kit leaves it as the engine does, then the main loop
// runs until nothing is due: the hop to the main thread, the resend cache, the send pump, the
// WebSocket client, libsoup's frame and TLS, the frame's completion. Allocations are counted per
// thread, both those of C++ (operator new, our code and the standard library) and all of them
// (malloc, which GLib, libsoup and GnuTLS use too); BENCH_ALLOC_STACKS=1 prints the stack of every
// allocation of one chunk on the main thread.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "NvAudioDeviceKit/NvLocalRecorder.h"
#include "NvAudioDeviceKit/NvPcmChunker.h"
#include "BenchStandIn.h"
#include "NvCommonLib/MainQueue.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvPlatformNet/NvNetConfig.h"

namespace {
std::atomic<std::uint64_t> gAllocations{0};
std::atomic<std::uint64_t> gAllocatedBytes{0};

// Per-thread counts for BM_KitSide: the thread's role, and its C++ and malloc-level allocations.
enum Role { NONE, WRITER, MAIN };
thread_local Role tRole = NONE;
thread_local bool tInHook = false;
std::atomic<std::uint64_t> gNew[3];
std::atomic<std::uint64_t> gMalloc[3];
std::atomic<bool> gPrintStacks{false};

[[maybe_unused]] void countMalloc() {
    if (tRole == NONE || tInHook) return;
    ++gMalloc[tRole];
    if (tRole == MAIN && gPrintStacks) {
        tInHook = true;
        void* frames[24];
        const int n = backtrace(frames, 24);
        const char line[] = "---- allocation\n";
        (void)!write(STDERR_FILENO, line, sizeof line - 1);
        backtrace_symbols_fd(frames, n, STDERR_FILENO);
        tInHook = false;
    }
}
}  // namespace

// All allocations, where no sanitizer keeps the allocator for itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNTS_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BENCH_COUNTS_MALLOC 0
#endif
#endif
#ifndef BENCH_COUNTS_MALLOC
#define BENCH_COUNTS_MALLOC 1
#endif

#if BENCH_COUNTS_MALLOC
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* malloc(std::size_t size) noexcept {
    countMalloc();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
    countMalloc();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) noexcept {
    countMalloc();
    return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}
#endif

// Not inlined: the compiler would otherwise see free() meet memory from a new-expression.
__attribute__((noinline)) void* operator new(std::size_t size) {
    ++gAllocations;
    gAllocatedBytes += size;
    if (tRole != NONE) ++gNew[tRole];
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = NvMeetingKit::Bytes;
static_assert(std::is_same_v<Bytes, NvPcmChunker::Bytes>, "one byte type from the recorder to the kit");

constexpr std::size_t kBuffer = 12808;  // 100 ms (1601 frames) of 4 channels
constexpr std::size_t kDeliveries = 5;

// The sound server's memory for one chunk's deliveries.
const std::vector<std::uint8_t>& serverMemory() {
    static const std::vector<std::uint8_t> memory = [] {
        std::vector<std::uint8_t> m(kBuffer);
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 7);
        return m;
    }();
    return memory;
}

template <class Push>
void deliverOneChunk(Push&& push) {
    const auto& memory = serverMemory();
    const std::size_t piece = kBuffer / kDeliveries;
    for (std::size_t i = 0; i < kDeliveries; ++i) {
        const std::size_t n = i + 1 == kDeliveries ? kBuffer - piece * i : piece;
        push(memory.data() + piece * i, n);
    }
}

// What the kit does with a chunk today (see the top of the file); counts its copies.
struct KitToday {
    std::uint64_t copies = 0;
    std::string frame;
    void writeData(const Bytes& pcm) {
        auto chunk = std::make_shared<const Bytes>(pcm);  // for the main thread
        ++copies;
        frame.assign(chunk->begin(), chunk->end());  // the socket's frame
        ++copies;
        benchmark::DoNotOptimize(frame.data());
    }
};

void report(benchmark::State& state, std::uint64_t allocations, std::uint64_t bytes, double copies) {
    const double chunks = static_cast<double>(state.iterations());
    state.counters["copies"] = copies / chunks;
    state.counters["allocs"] = static_cast<double>(allocations) / chunks;
    state.counters["allocBytes"] = static_cast<double>(bytes) / chunks;
}

// The recorder's path as it was: the delivery gathered the bytes in a growing buffer and copied
// each full buffer out of it, the data callback built its chunk with per-frame inserts and copied
// it once more before the block saw it.
void BM_ChunkBefore(benchmark::State& state) {
    std::vector<std::uint8_t> partial;
    std::deque<std::vector<std::uint8_t>> pending;
    std::vector<std::uint8_t> mix, tmpData;
    KitToday kit;
    std::uint64_t copies = 0;
    const auto a0 = gAllocations.load(), b0 = gAllocatedBytes.load();
    for (auto _ : state) {
        deliverOneChunk([&](const std::uint8_t* data, std::size_t size) {
            partial.insert(partial.end(), data, data + size);
            while (partial.size() >= kBuffer) {
                pending.emplace_back(partial.begin(), partial.begin() + kBuffer);
                partial.erase(partial.begin(), partial.begin() + kBuffer);
            }
        });
        copies += 2;  // into the growing buffer, out of it
        while (!pending.empty()) {
            std::vector<std::uint8_t> buffer = std::move(pending.front());
            pending.pop_front();
            const std::uint8_t* in = buffer.data();
            mix.clear();
            for (std::size_t i = 0; i + 7 < buffer.size(); i += 8) mix.insert(mix.end(), {in[i], in[i + 1], in[i + 4], in[i + 5]});
            tmpData = mix;
            copies += 2;  // the channel pick into the work buffer, the copy for the block
            kit.writeData(tmpData);
        }
    }
    report(state, gAllocations - a0, gAllocatedBytes - b0, static_cast<double>(copies + kit.copies));
}
BENCHMARK(BM_ChunkBefore);

// The recorder's path now, with the chunk handed over by move. keepsChunk: the kit keeps each chunk
// (as it must while the chunk waits to be sent), so the recorder takes new storage for the next one;
// otherwise the kit only reads it and the recorder fills the same storage again.
void chunkNow(benchmark::State& state, bool keepsChunk) {
    NvPcmChunker chunker(kBuffer);
    NvLocalRecorder recorder;
    Bytes frame;  // the kit's frame storage, reused
    Bytes keptByKit;
    const std::uint8_t* handedOver = nullptr;
    std::uint64_t copies = 0;
    // The kit's writeData(Bytes&&, duration): it frames the chunk for its socket (one copy) and,
    // when it keeps the chunk, owns it from here on (until it has been sent).
    recorder.setRecorderBlock([&](std::int32_t, Bytes&& chunk) {
        if (chunk.data() != handedOver) ++copies;
        frame.assign(chunk.begin(), chunk.end());
        ++copies;
        benchmark::DoNotOptimize(frame.data());
        if (keepsChunk) keptByKit = std::move(chunk);
    });
    const auto a0 = gAllocations.load(), b0 = gAllocatedBytes.load();
    for (auto _ : state) {
        deliverOneChunk([&](const std::uint8_t* data, std::size_t size) { chunker.push(data, size); });
        ++copies;  // out of the server's memory
        while (auto buffer = chunker.take()) {
            handedOver = buffer->data();
            NvLocalRecorder::nvrecorder_buffer_call_back(&recorder, std::move(*buffer));
            chunker.giveBack(std::move(*buffer));
        }
        keptByKit = Bytes();  // sent: the kit lets it go
    }
    report(state, gAllocations - a0, gAllocatedBytes - b0, static_cast<double>(copies));
}

void BM_ChunkNow_KitKeepsChunk(benchmark::State& state) { chunkNow(state, true); }
void BM_ChunkNow_KitReadsChunk(benchmark::State& state) { chunkNow(state, false); }
BENCHMARK(BM_ChunkNow_KitKeepsChunk);
BENCHMARK(BM_ChunkNow_KitReadsChunk);

// ---- the kit's side ----

class ReadyWatcher final : public NvMeetingKitDelegate {
public:
    void onReadyWithRetryCount(std::int64_t) override { ready = true; }
    void onMeetingStopWithRoute(std::int64_t) override { stopped = true; }
    std::atomic<bool> ready{false};
    std::atomic<bool> stopped{false};
};

// The writer: the recorder's queue of the program, here a thread that writes one chunk when asked.
class Writer {
public:
    Writer() : mThread([this] { run(); }) {}
    ~Writer() {
        {
            std::lock_guard lk(mMutex);
            mQuit = true;
        }
        mCv.notify_all();
        mThread.join();
    }
    void writeOne() {
        std::unique_lock lk(mMutex);
        ++mAsked;
        mCv.notify_all();
        mCv.wait(lk, [&] { return mDone == mAsked; });
    }

private:
    void run() {
        tRole = WRITER;
        const auto& memory = serverMemory();
        std::unique_lock lk(mMutex);
        for (;;) {
            mCv.wait(lk, [&] { return mQuit || mDone < mAsked; });
            if (mQuit) return;
            // As the engine's fan-out: the chunk is written into the vector the kit left.
            mChunk.resize(6400);
            std::memcpy(mChunk.data(), memory.data(), mChunk.size());
            NvMeetingKit::getInstance().writeData(std::move(mChunk), 100);
            ++mDone;
            mCv.notify_all();
        }
    }
    std::mutex mMutex;
    std::condition_variable mCv;
    std::uint64_t mAsked = 0, mDone = 0;
    bool mQuit = false;
    Bytes mChunk;
    std::thread mThread;
};

// Runs the main loop until nothing has been due for a while.
void runUntilIdle() {
    for (int idle = 0; idle < 4;) {
        if (g_main_context_iteration(nullptr, FALSE)) {
            idle = 0;
        } else {
            ++idle;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

void BM_KitSide(benchmark::State& state) {
    MainQueue::bindToCurrentThread();
    const auto home = std::filesystem::temp_directory_path() / ("bench-kit-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
        setenv(v, home.c_str(), 1);
    }
    benchsupport::StandIn cloud;
    if (!benchsupport::startStandIn(NV_CLOUD_STANDIN, cloud)) {
        state.SkipWithError("the cloud stand-in did not start");
        return;
    }
    setenv(NvNetConfig::CA_FILE_ENV, cloud.caFile().c_str(), 1);
    auto& kit = NvMeetingKit::getInstance();
    auto watcher = std::make_shared<ReadyWatcher>();
    kit.registerDelegate(watcher);
    kit.start(cloud.wss() + "/asr/v3/asr/ws", cloud.wss() + "/ot", "tok", "user1", "dev1", "bench-kit", 0, "cn", "en");
    if (!benchsupport::spinUntil([&] { return watcher->ready.load(); }, std::chrono::seconds(20))) {
        state.SkipWithError("the speech socket did not become ready");
        return;
    }
    {
        Writer writer;
        // Warm-up: the pools, rings and lists grow to their working size.
        for (int i = 0; i < 200; ++i) {
            writer.writeOne();
            runUntilIdle();
        }
        const char* stacks = std::getenv("BENCH_ALLOC_STACKS");
        if (stacks && *stacks == '1') {
            tRole = MAIN;
            gPrintStacks = true;
            writer.writeOne();
            runUntilIdle();
            gPrintStacks = false;
            tRole = NONE;
        }
        std::uint64_t new0[3], malloc0[3];
        for (int r = 0; r < 3; ++r) {
            new0[r] = gNew[r];
            malloc0[r] = gMalloc[r];
        }
        tRole = MAIN;
        for (auto _ : state) {
            writer.writeOne();
            runUntilIdle();
        }
        tRole = NONE;
        const double n = static_cast<double>(state.iterations());
        state.counters["writer_new"] = static_cast<double>(gNew[WRITER] - new0[WRITER]) / n;
        state.counters["writer_all"] = static_cast<double>(gMalloc[WRITER] - malloc0[WRITER]) / n;
        state.counters["main_new"] = static_cast<double>(gNew[MAIN] - new0[MAIN]) / n;
        state.counters["main_all"] = static_cast<double>(gMalloc[MAIN] - malloc0[MAIN]) / n;
        state.counters["counts_malloc"] = BENCH_COUNTS_MALLOC;
    }
    kit.stop();
    benchsupport::spinUntil([&] { return watcher->stopped.load(); }, std::chrono::seconds(20));
    kit.unregisterDelegate(watcher);
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_KitSide)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
