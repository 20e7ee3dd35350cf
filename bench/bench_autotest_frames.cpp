// The auto-test command server cuts frames out of what a client sends. Bytes outside frames stay with
// the connection (up to 1 MiB); the cost of a read of small frames should not grow with them.
#include <benchmark/benchmark.h>

#include <string>

#include "../Meeting/AutoTest/tests/AutoTestTestSupport.h"
#include "AutoTest/AutoTestSocketServer.h"

// One 4 KiB write of "init" frames after state.range(0) stray bytes, answered in full.
static void BM_FramesAfterStrayBytes(benchmark::State& state) {
    AutoTestSocketServer server(0);
    if (!server.start()) {
        state.SkipWithError("the server does not listen");
        return;
    }
    autotest_test::Client client(server.port());
    if (!client.connected() || !client.send(std::string(static_cast<std::size_t>(state.range(0)), 'x'))) {
        state.SkipWithError("no connection");
        return;
    }
    const std::string frame = R"(^{"action":"init"}$)";
    std::string batch;
    while (batch.size() + frame.size() <= 4096) batch += frame;
    const std::size_t frames = batch.size() / frame.size();
    for (auto _ : state) {
        if (!client.send(batch) || client.frames(frames, std::chrono::seconds(60)).size() != frames) {
            state.SkipWithError("the replies did not come");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_FramesAfterStrayBytes)->Arg(0)->Arg(1 << 16)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
