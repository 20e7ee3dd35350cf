// The capture path the application runs, one 100 ms chunk per iteration: two inputs deliver
// 48 kHz float audio in 10 ms buffers (as the sound server's record callbacks do) to the
// application's dual-source recorder, which converts both sides to 16 kHz and pairs them on its
// queue and hands the chunk to a buffer callback that does what the meeting engine's fan-out does:
// a 2-channel chunk of its own for the speech kit (whose writeData drops it while no meeting runs),
// the MP3 encoder and the MP3 bytes for the recording upload.
//
// Allocations are counted by a replaced global operator new, split into the capture side (audio
// threads and the recorder's queue up to the buffer callback) and the fan-out (inside the callback).
// Copies of the audio per chunk, by construction: capture side 1 (the converted samples from the
// intake into the pair lists), fan-out 3 (the two sides merged into the kit's chunk, mixed into the
// encoder's input, the MP3 bytes to the upload's string).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "AudioCore/AudioEncoder.h"
#include "AudioCore/SpecDeviceRecorder.h"
#include "NvMeetingKit/NvMeetingKit.h"

namespace {
std::atomic<std::uint64_t> gCaptureAllocations{0};
std::atomic<std::uint64_t> gFanOutAllocations{0};
thread_local bool tInFanOut = false;
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
    ++(tInFanOut ? gFanOutAllocations : gCaptureAllocations);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr double RATE = 48000;
constexpr std::size_t CALLBACK_FRAMES = 480;  // 10 ms
constexpr std::size_t CHUNK_FRAMES = 4800;    // 100 ms

std::vector<float> source(unsigned seed, double base) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0, 0.02f);
    std::vector<float> v(static_cast<std::size_t>(RATE * 10));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / RATE;
        v[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * base * t) +
                                  0.05 * std::sin(2 * std::numbers::pi * 5200 * t)) +
               noise(gen);
    }
    return v;
}

// An input whose buffers the benchmark hands over itself, on its own thread.
class FedInput final : public CAPlayThroughHost {
public:
    int Create(std::uint32_t) override { return 0; }
    void Destroy() override { mRunning = false; }
    void SetBlocks(StateBlock stateBlock, DataBlock dataBlock) override {
        mState = std::move(stateBlock);
        mData = std::move(dataBlock);
    }
    int Start() override {
        mRunning = true;
        if (mState) mState(true, CAStreamBasicDescription::floatMono(RATE));
        return 0;
    }
    int Stop() override {
        std::lock_guard lk(mMutex);
        mRunning = false;
        return 0;
    }
    bool HasRecorder() const override { return true; }
    bool IsRunning() const override { return mRunning; }
    void feed(const float* samples, std::size_t frames) {
        std::lock_guard lk(mMutex);
        if (mRunning && mData) mData(samples, static_cast<std::uint32_t>(frames), 0);
    }

private:
    std::mutex mMutex;
    std::atomic<bool> mRunning{false};
    StateBlock mState;
    DataBlock mData;
};

void BM_RecorderPath(benchmark::State& state) {
    static const auto mic = source(1, 220);
    static const auto sys = source(2, 330);
    FedInput* inputs[2] = {};
    SpecDeviceRecorder recorder([&](RecorderSide side) {
        auto input = std::make_unique<FedInput>();
        inputs[side == RecorderSide::DEVICE ? 0 : 1] = input.get();
        return std::unique_ptr<CAPlayThroughHost>(std::move(input));
    });
    AudioEncoder encoder;
    encoder.createWithSamplete(16000, 1);
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t chunks = 0;
    std::size_t uploaded = 0;
    // As the engine: the kit's chunk and the MP3 bytes for the upload in storage kept from chunk to chunk.
    SpecDeviceRecorder::Bytes kitChunk;
    std::string forUpload;
    bool ready = false;
    recorder.startRecorderWithDevice(
        AudioDeviceInfo(1, "mic", true), AudioDeviceInfo(2, "virtual", true),
        [&](bool, int, int) {
            std::lock_guard lk(mutex);
            ready = true;
            cv.notify_all();
        },
        [&](int type, const RecorderChunk& chunk) {
            tInFanOut = true;
            kitChunk.resize(chunk.size());
            chunk.mergeInto(kitChunk.data());
            NvMeetingKit::getInstance().writeData(std::move(kitChunk), 100);
            if (encoder.feedInto(static_cast<std::uint8_t>(type), chunk, forUpload)) uploaded += forUpload.size();
            tInFanOut = false;
            std::lock_guard lk(mutex);
            ++chunks;
            cv.notify_all();
        },
        {});
    {
        std::unique_lock lk(mutex);
        cv.wait(lk, [&] { return ready; });
    }

    std::size_t at = 0;
    std::uint64_t iteration = 0;
    const auto oneChunk = [&] {
        if (at + CHUNK_FRAMES > mic.size()) at = 0;
        for (std::size_t k = 0; k < CHUNK_FRAMES; k += CALLBACK_FRAMES) {
            inputs[1]->feed(sys.data() + at + k, CALLBACK_FRAMES);
            inputs[0]->feed(mic.data() + at + k, CALLBACK_FRAMES);
        }
        at += CHUNK_FRAMES;
        ++iteration;
        // The converters hold back about a millisecond, so chunk n leaves with the audio of n + 1.
        std::unique_lock lk(mutex);
        cv.wait(lk, [&] { return chunks + 1 >= iteration; });
    };
    // Warm-up: the buffers grow to their working size.
    for (int i = 0; i < 50; ++i) oneChunk();
    const std::uint64_t captureBefore = gCaptureAllocations, fanOutBefore = gFanOutAllocations;
    for (auto _ : state) oneChunk();
    const double n = static_cast<double>(state.iterations());
    state.counters["capture_allocs_per_chunk"] = static_cast<double>(gCaptureAllocations - captureBefore) / n;
    state.counters["fanout_allocs_per_chunk"] = static_cast<double>(gFanOutAllocations - fanOutBefore) / n;
    state.counters["x_realtime"] = benchmark::Counter(n * 0.1, benchmark::Counter::kIsRate);
    recorder.stopRecorder();
    benchmark::DoNotOptimize(uploaded);
}
BENCHMARK(BM_RecorderPath)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
