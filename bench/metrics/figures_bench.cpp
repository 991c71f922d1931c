// What one counted call costs the call step: the timer, the look-up of the
// method's figures and the counting, against a bare clock read.
#include <benchmark/benchmark.h>

#include "metrics/figures.h"

namespace {

void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Clock::now());
}
BENCHMARK(BM_ClockRead)->Threads(1)->Threads(2);

void BM_CountedCall(benchmark::State& state) {
  metrics::declareMethods("notification", {"AddNotification", "AddUser", "GetNotifications",
                                           "RemoveUser", "SayHello", "Subscribe"});
  for (auto _ : state) {
    const metrics::CallTimer timer;
    timer.done(metrics::Door::Binary, "notification", "SayHello", true);
  }
}
BENCHMARK(BM_CountedCall)->Threads(1)->Threads(2);

void BM_UnregisteredCall(benchmark::State& state) {
  for (auto _ : state) {
    const metrics::CallTimer timer;
    timer.done(metrics::Door::Gateway, "notification", "Nope", false);
  }
}
BENCHMARK(BM_UnregisteredCall)->Threads(1);

}  // namespace

BENCHMARK_MAIN();
