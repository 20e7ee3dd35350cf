// The per-chunk audio path of a meeting: both sides from 48 kHz float to 16 kHz, paired, merged and
// encoded to MP3 — against LAME alone on the same merged audio. Prints both, how many times faster
// than real time each runs on one core, and the ratio of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <string>

#include "AudioCore/AudioConvert.h"
#include "AudioCore/AudioEncoder.h"
#include "AudioCore/RecorderChunkPairer.h"

namespace {

constexpr double RATE = 48000;
constexpr std::size_t CHUNK_FRAMES = 4800;   // 100 ms at the device rate
constexpr std::size_t CALLBACK_FRAMES = 480;  // a 10 ms capture cycle
constexpr double SECONDS = 10;

// Speech-like test audio: a few tones with noise, different on each side.
std::vector<float> source(unsigned seed, double base) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0, 0.02f);
    std::vector<float> v(static_cast<std::size_t>(RATE * SECONDS));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / RATE;
        v[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * base * t) +
                                  0.1 * std::sin(2 * std::numbers::pi * base * 3.1 * t) +
                                  0.05 * std::sin(2 * std::numbers::pi * 5200 * t)) +
               noise(gen);
    }
    return v;
}

const std::vector<float>& mic() {
    static const auto v = source(1, 220);
    return v;
}
const std::vector<float>& sys() {
    static const auto v = source(2, 330);
    return v;
}

const CAStreamBasicDescription kOrigin = CAStreamBasicDescription::floatMono(RATE);
const CAStreamBasicDescription kTarget = CAStreamBasicDescription::int16Mono(16000);

// One iteration: 100 ms of both sides through the whole path.
void BM_ChunkPath(benchmark::State& state) {
    AudioConvert device, virt;
    RecorderChunkPairer pairer;
    AudioEncoder encoder;
    encoder.createWithSamplete(16000, 1);
    std::size_t mp3Bytes = 0;
    // As the engine does: the 2-channel chunk merged once (for the speech kit), the encoder mixing
    // its mono input straight from the two sides.
    RecorderChunkPairer::Bytes kitChunk;
    const RecorderChunkPairer::ChunkHandler encode = [&](const RecorderChunk& chunk) {
        kitChunk.resize(chunk.size());
        chunk.mergeInto(kitChunk.data());
        benchmark::DoNotOptimize(kitChunk.data());
        if (auto mp3 = encoder.feed(AudioEncoder::TYPE_MERGED, chunk)) mp3Bytes += mp3->size();
    };
    std::size_t at = 0;
    RecorderChunkPairer::Bytes converted;  // reused, as the recorder's intake is
    for (auto _ : state) {
        if (at + CHUNK_FRAMES > mic().size()) at = 0;
        for (std::size_t k = 0; k < CHUNK_FRAMES; k += CALLBACK_FRAMES) {
            converted.clear();
            virt.audioConvert(sys().data() + at + k, CALLBACK_FRAMES, kOrigin, kTarget, converted);
            pairer.append(RecorderSide::VIRTUAL, converted, encode);
            converted.clear();
            device.audioConvert(mic().data() + at + k, CALLBACK_FRAMES, kOrigin, kTarget, converted);
            pairer.append(RecorderSide::DEVICE, converted, encode);
        }
        at += CHUNK_FRAMES;
    }
    benchmark::DoNotOptimize(mp3Bytes);
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.1,
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkPath)->Unit(benchmark::kMicrosecond);

// One iteration: LAME on one merged chunk of the same audio (the encoder's mix to mono included).
void BM_LameAlone(benchmark::State& state) {
    std::vector<RecorderChunkPairer::Bytes> chunks;
    {
        AudioConvert device, virt;
        RecorderChunkPairer pairer;
        const RecorderChunkPairer::ChunkHandler keep = [&](const RecorderChunkPairer::Bytes& c) { chunks.push_back(c); };
        for (std::size_t at = 0; at + CALLBACK_FRAMES <= mic().size(); at += CALLBACK_FRAMES) {
            pairer.append(RecorderSide::VIRTUAL, virt.audioConvert(sys().data() + at, CALLBACK_FRAMES, kOrigin, kTarget), keep);
            pairer.append(RecorderSide::DEVICE, device.audioConvert(mic().data() + at, CALLBACK_FRAMES, kOrigin, kTarget), keep);
        }
    }
    AudioEncoder encoder;
    encoder.createWithSamplete(16000, 1);
    std::size_t mp3Bytes = 0, i = 0;
    for (auto _ : state) {
        if (auto mp3 = encoder.feed(AudioEncoder::TYPE_MERGED, chunks[i++ % chunks.size()])) mp3Bytes += mp3->size();
    }
    benchmark::DoNotOptimize(mp3Bytes);
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.1,
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LameAlone)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's CPU time per iteration, run by run, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& r : reports) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            cpuSeconds[r.run_name.function_name].push_back(r.cpu_accumulated_time / static_cast<double>(r.iterations));
        }
    }
    std::map<std::string, std::vector<double>> cpuSeconds;
};

}  // namespace

// With --benchmark_repetitions=N (and --benchmark_enable_random_interleaving=true, so that the two
// share the machine's ups and downs) the ratio is taken run by run: n-th path over n-th LAME, and
// their least, middle and greatest are printed.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto path = reporter.cpuSeconds.find("BM_ChunkPath");
    const auto lame = reporter.cpuSeconds.find("BM_LameAlone");
    if (path == reporter.cpuSeconds.end() || lame == reporter.cpuSeconds.end()) return 0;
    std::vector<double> ratios;
    for (std::size_t k = 0; k < std::min(path->second.size(), lame->second.size()); ++k) {
        const double p = path->second[k], l = lame->second[k];
        if (l <= 0) continue;
        ratios.push_back(p / l);
        std::printf("\nper 100 ms chunk: path %.1f us (%.0fx real time), LAME alone %.1f us (%.0fx real time); "
                    "path / LAME = %.2f",
                    p * 1e6, 0.1 / p, l * 1e6, 0.1 / l, p / l);
    }
    if (ratios.empty()) return 0;
    std::sort(ratios.begin(), ratios.end());
    std::printf("\npath / LAME over %zu runs: min %.2f, median %.2f, max %.2f\n", ratios.size(), ratios.front(),
                ratios[ratios.size() / 2], ratios.back());
    return 0;
}
