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
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "NvAudioDeviceKit/NvLocalRecorder.h"
#include "NvAudioDeviceKit/NvPcmChunker.h"
#include "NvMeetingKit/NvMeetingKit.h"

namespace {
std::atomic<std::uint64_t> gAllocations{0};
std::atomic<std::uint64_t> gAllocatedBytes{0};
}  // namespace

// Not inlined: the compiler would otherwise see free() meet memory from a new-expression.
__attribute__((noinline)) void* operator new(std::size_t size) {
    ++gAllocations;
    gAllocatedBytes += size;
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

}  // namespace

BENCHMARK_MAIN();
