#include "registry/plugin/meter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "manual_meter_clock.h"
#include "registry/plugin/tick_schedule.h"

namespace registry {
namespace {

using namespace std::chrono_literals;

using ManualClock = testing::ManualMeterClock;

TEST(Meter, MeanRateIsCountOverTimeSinceCreationAsLastComputed) {
  auto clock = std::make_shared<ManualClock>();
  Meter meter(clock);
  EXPECT_EQ(meter.rateMean(), 0.0);
  meter.mark(10);  // no time has passed yet: no rate
  EXPECT_EQ(meter.rateMean(), 0.0);
  clock->advance(20s);
  meter.mark(20);
  EXPECT_DOUBLE_EQ(meter.rateMean(), 30.0 / 20.0);
  clock->advance(40s);
  EXPECT_DOUBLE_EQ(meter.rateMean(), 1.5);  // unchanged until recomputed
  meter.refresh();
  EXPECT_DOUBLE_EQ(meter.rateMean(), 0.5);
  EXPECT_EQ(meter.count(), 30);
}

TEST(Meter, RefreshAllReachesEveryMeterOfItsRegistryOnly) {
  auto clock = std::make_shared<ManualClock>();
  MetricsRegistry a(clock), b(clock);
  a.mark("calls", 4);
  a.mark("connections", 8);
  b.mark("calls", 8);
  clock->advance(4s);
  a.refreshAll();
  EXPECT_DOUBLE_EQ(a.meter("calls")->rateMean(), 1.0);
  EXPECT_DOUBLE_EQ(a.meter("connections")->rateMean(), 2.0);
  EXPECT_DOUBLE_EQ(b.meter("calls")->rateMean(), 0.0);  // not due yet, not refreshed
  EXPECT_EQ(a.rates(), (std::map<std::string, double>{{"calls", 1.0}, {"connections", 2.0}}));
}

// No thread refreshes the meters: a reader recomputes a rate that is due,
// so an idle meter's rate still falls, and leaves a fresh one as it is.
TEST(Meter, ReadersRecomputeRatesThatAreDue) {
  static_assert(kMeterRefreshInterval == 5s);
  auto clock = std::make_shared<ManualClock>();
  MetricsRegistry registry(clock);
  registry.mark("calls", 10);
  clock->advance(2s);
  registry.meter("calls")->refresh();
  clock->advance(2s);
  EXPECT_DOUBLE_EQ(registry.rates().at("calls"), 10.0 / 2);  // computed 2 s ago: kept
  clock->advance(4s);
  EXPECT_DOUBLE_EQ(registry.rates().at("calls"), 10.0 / 8);  // 6 s ago: recomputed
}

TEST(Meter, ConcurrentLookupsShareOneMeterPerName) {
  MetricsRegistry registry;
  constexpr int kThreads = 8, kMarks = 500;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Meter>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMarks; ++i) registry.mark(i % 2 ? "calls" : "connections");
      seen[t] = registry.meter("calls");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(registry.meter("calls")->count(), kThreads * kMarks / 2);
  EXPECT_EQ(registry.rates().size(), 2u);
}

TEST(TickSchedule, TicksThatFallDueDuringWorkMergeIntoOne) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  TickSchedule s(t0, 10s);
  EXPECT_EQ(s.nextDue(), t0 + 10s);  // the first tick one interval after start
  s.fire(t0 + 10s);
  EXPECT_EQ(s.nextDue(), t0 + 20s);
  s.fire(t0 + 20s);  // this tick's work runs until 45 s: 30 s and 40 s fall due
  EXPECT_EQ(s.nextDue(), t0 + 30s);
  s.fire(t0 + 45s);  // one tick at once for both
  EXPECT_EQ(s.nextDue(), t0 + 50s);
  s.fire(t0 + 50s + 1ms);  // a late wake-up does not shift the schedule
  EXPECT_EQ(s.nextDue(), t0 + 60s);
}

}  // namespace
}  // namespace registry
