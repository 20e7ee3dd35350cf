// The stereo merge runs once per 100 ms chunk of the recorder: 3,200 bytes per input.
#include <benchmark/benchmark.h>

#include "NvAudioDeviceKit/AudioUtils.h"

static void BM_MergeChunk(benchmark::State& state) {
    AudioUtils::Bytes a(3200, 0x11), b(3200, 0x22);
    for (auto _ : state) benchmark::DoNotOptimize(AudioUtils::mergeData(&a, &b));
}
BENCHMARK(BM_MergeChunk);

BENCHMARK_MAIN();
