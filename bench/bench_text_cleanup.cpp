// Recognition and translation texts pass the masking of parenthesised words before they are shown;
// a result message may be megabytes long. The time per text should grow with its length, not faster.
#include <benchmark/benchmark.h>

#include <string>

#include "NvCommonLib/StringUtils.h"

static void BM_ReplaceSensitiveWords(benchmark::State& state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) text += "word (ab) #<#m#>#";
    for (auto _ : state) benchmark::DoNotOptimize(StringUtils::replaceSensitiveWords(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReplaceSensitiveWords)->RangeMultiplier(8)->Range(8, 1 << 15)->Complexity();

// A pattern that backtracks without end is cut off by the matcher's time limit.
static void BM_SearchRunawayPattern(benchmark::State& state) {
    const std::string text(64, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(StringUtils::searchPatternWords(text, "(.+)+b"));
}
BENCHMARK(BM_SearchRunawayPattern)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
