// What one counted call costs the call step: the start time, the look-up of
// the method's figures and the counting, against a bare clock read.
#include <benchmark/benchmark.h>

#include "metrics/registry.h"
#include "rpc/server/server_figures.h"

namespace {

// Shared by the threads of a benchmark, as a server's doors share them.
metrics::Registry registry;
const rpc::ServerFigures figures(registry);

void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rpc::ServerFigures::Clock::now());
}
BENCHMARK(BM_ClockRead)->Threads(1)->Threads(2);

void BM_CountedCall(benchmark::State& state) {
  figures.declareMethods("notification", {"AddNotification", "AddUser", "GetNotifications",
                                          "RemoveUser", "SayHello", "Subscribe"});
  for (auto _ : state) {
    figures.callDone(metrics::Door::Binary, "notification", "SayHello", true,
                     figures.callStarted());
  }
}
BENCHMARK(BM_CountedCall)->Threads(1)->Threads(2);

void BM_UnregisteredCall(benchmark::State& state) {
  for (auto _ : state) {
    figures.callDone(metrics::Door::Gateway, "notification", "Nope", false, figures.callStarted());
  }
}
BENCHMARK(BM_UnregisteredCall)->Threads(1);

}  // namespace

BENCHMARK_MAIN();
