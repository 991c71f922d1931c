/*
 * Checks that calls, connections, refusals, limit hits and handler failures recorded through
 * rpc::ServerFigures come out correctly from a metrics::Registry. A test builds figures on a
 * registry, records events, then reads the registry back as a map from full series text to value,
 * and in some tests as JSON or Prometheus text. Service and method names have to be declared
 * before calls are counted under them; calls with other names share one "unregistered" series per
 * door and outcome. Further tests cover separate registries, figures built without one, reading
 * after the figures are destroyed, and counting from several threads.
 */
#include "rpc/server/server_figures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "metrics/registry.h"
#include "metrics/registry_samples.h"

namespace {

using metrics::Door;
using ::testing::HasSubstr;
using ::testing::Not;

using metricstest::samples;

// Drops the values, so two snapshots compare equal when counts have moved but no series has
// appeared or vanished.
std::set<std::string> seriesNames(const metrics::Registry& r) {
  std::set<std::string> names;
  for (const auto& [series, value] : samples(r)) names.insert(series);
  return names;
}

// The result is a lookup key, so label order and quoting must match the registry's series text
// exactly. The arguments go in unescaped.
std::string callSeries(const char* door, const char* service, const char* method,
                       const char* outcome) {
  return std::string("notification_calls_total{door=\"") + door + "\",service=\"" + service +
         "\",method=\"" + method + "\",outcome=\"" + outcome + "\"}";
}

// callStarted() is evaluated as an argument of callDone(), so the measured duration is close to
// zero; tests can rely on how many durations were recorded, not on their size.
void call(const rpc::ServerFigures& f, Door door, std::string_view service, std::string_view method,
          bool ok) {
  f.callDone(door, service, method, ok, f.callStarted());
}

struct ServerFiguresTest : ::testing::Test {
  // Must stay above figures: members are built in declaration order, and figures takes this
  // registry in its initializer.
  metrics::Registry registry;
  rpc::ServerFigures figures{registry};
};

TEST_F(ServerFiguresTest, CallsAreCountedUnderDeclaredNamesOnly) {
  figures.declareMethods("svc", {"Ping", "Pong"});
  // Taken after declaring but before any call, so the later comparison also proves that the
  // "unregistered" series existed before they were needed.
  const std::set<std::string> before = seriesNames(registry);
  // Declared methods stand at zero on every door from the start.
  EXPECT_EQ(samples(registry).at(callSeries("jsonrpc", "svc", "Pong", "error")), 0);

  struct Case {
    Door door;
    const char* service;
    const char* method;
    bool ok;
  };
  const std::vector<Case> cases = {
      {Door::Binary, "svc", "Ping", true},       {Door::Binary, "svc", "Ping", true},
      {Door::Gateway, "svc", "Pong", false},     {Door::JsonRpc, "svc", "Ping", true},
      {Door::Binary, "svc", "ping", true},        // case matters
      {Door::Gateway, "other", "Ping", false},    // unknown service
      {Door::JsonRpc, "svc", "Nope\"\n", false},  // unknown method
  };
  // Of the seven calls, the two binary Ping calls add up to 2 and the next two cases give 1 each.
  // The last three fall to "unregistered", on three different doors, so each of those series reads
  // 1.
  for (const Case& c : cases) call(figures, c.door, c.service, c.method, c.ok);
  auto now = samples(registry);
  // at() throws for a missing series, so an absent name fails the test instead of passing for
  // zero.
  EXPECT_EQ(now.at(callSeries("binary", "svc", "Ping", "ok")), 2);
  EXPECT_EQ(now.at(callSeries("gateway", "svc", "Pong", "error")), 1);
  EXPECT_EQ(now.at(callSeries("jsonrpc", "svc", "Ping", "ok")), 1);
  EXPECT_EQ(now.at(callSeries("binary", "unregistered", "unregistered", "ok")), 1);
  EXPECT_EQ(now.at(callSeries("gateway", "unregistered", "unregistered", "error")), 1);
  EXPECT_EQ(now.at(callSeries("jsonrpc", "unregistered", "unregistered", "error")), 1);
  // The unknown names added no series.
  EXPECT_EQ(seriesNames(registry), before);
  // The quote and newline in that method name would break a line of the text format if they
  // reached it.
  EXPECT_THAT(registry.prometheus(), Not(HasSubstr("Nope")));

  // Each call also lands in its histogram.
  const std::string count =
      "notification_call_duration_seconds_count{door=\"binary\",service=\"svc\",method=\"Ping\"}";
  // The histogram has no outcome label. The "ping" call was counted as unregistered, which leaves
  // the two Ping calls.
  EXPECT_EQ(now.at(count), 2);
}

TEST_F(ServerFiguresTest, DeclaringAgainKeepsCounts) {
  figures.declareMethods("again", {"A"});
  call(figures, Door::Binary, "again", "A", true);
  // The second list overlaps the first: A must keep its 1 while B starts at 0.
  figures.declareMethods("again", {"A", "B"});
  auto now = samples(registry);
  EXPECT_EQ(now.at(callSeries("binary", "again", "A", "ok")), 1);
  EXPECT_EQ(now.at(callSeries("binary", "again", "B", "ok")), 0);
}

TEST_F(ServerFiguresTest, ConnectionsOpenAndAccepted) {
  {
    // Both objects live until the block ends, so the gauge reads 2 inside it and 0 after, while
    // the accepted total stays at 2.
    rpc::OpenConnection a(figures, Door::Gateway);
    rpc::OpenConnection b(figures, Door::Gateway);
    EXPECT_EQ(samples(registry).at("notification_connections{door=\"gateway\"}"), 2);
  }
  auto now = samples(registry);
  EXPECT_EQ(now.at("notification_connections{door=\"gateway\"}"), 0);
  EXPECT_EQ(now.at("notification_connections_accepted_total{door=\"gateway\"}"), 2);
}

// A limit's series appears once it is hit; handler failures stand at zero
// per door.
TEST_F(ServerFiguresTest, LimitsAndFailures) {
  const std::string hits = "notification_limit_hits_total{door=\"monitor\",limit=\"body_timeout\"}";
  EXPECT_FALSE(samples(registry).contains(hits));
  EXPECT_THAT(registry.prometheus(), HasSubstr("# TYPE notification_limit_hits_total counter\n"));
  figures.limitHit(metrics::Site::Monitor, metrics::Limit::BodyTimeout);
  figures.handlerFailed(metrics::Site::JsonRpc);
  auto now = samples(registry);
  EXPECT_EQ(now.at(hits), 1);
  EXPECT_EQ(now.at("notification_handler_failures_total{door=\"jsonrpc\"}"), 1);
  EXPECT_EQ(now.at("notification_handler_failures_total{door=\"port\"}"), 0);
  EXPECT_EQ(figures.limitHits(metrics::Site::Monitor, metrics::Limit::BodyTimeout), 1u);
  nlohmann::ordered_json j = registry.json();
  EXPECT_EQ(j["limits"]["monitor"]["body_timeout"], 1);
  // In the JSON, handler failures sit under "limits" beside the limit hits of the same site.
  EXPECT_EQ(j["limits"]["jsonrpc"]["handler_failures"], 1);
}

TEST_F(ServerFiguresTest, JsonCarriesTheSameCounts) {
  figures.declareMethods("json", {"M"});
  call(figures, Door::Gateway, "json", "M", false);
  nlohmann::ordered_json j = registry.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // ordered_json keeps insertion order, so this checks the order of the sections too; a plain json
  // object would sort its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"calls", "connections", "calls_refused", "limits"}));
  // Without this flag the test would pass when no entry matches, since the checks inside the loop
  // would not run.
  bool found = false;
  for (const auto& c : j["calls"]) {
    if (c["service"] == "json" && c["method"] == "M" && c["door"] == "gateway") {
      found = true;
      EXPECT_EQ(c["error"], 1);
      EXPECT_EQ(c["duration"]["count"], 1);
      // Bounds cut the range into one more interval than there are bounds: 3 bounds make 4
      // buckets.
      EXPECT_EQ(c["duration"]["buckets"].size(), c["duration"]["bounds"].size() + 1);
    }
  }
  EXPECT_TRUE(found);
}

// Two servers' figures, each in its own registry, count apart; a
// default-built one counts nothing and reads zero.
TEST_F(ServerFiguresTest, OwnCountsPerObject) {
  metrics::Registry otherRegistry;
  rpc::ServerFigures other(otherRegistry);
  figures.callRefused(Door::JsonRpc);
  figures.limitHit(metrics::Site::Port, metrics::Limit::MaxConnections);
  EXPECT_EQ(samples(registry).at("notification_calls_refused_total{door=\"jsonrpc\"}"), 1);
  EXPECT_EQ(samples(otherRegistry).at("notification_calls_refused_total{door=\"jsonrpc\"}"), 0);
  EXPECT_EQ(other.limitHits(metrics::Site::Port, metrics::Limit::MaxConnections), 0u);

  const rpc::ServerFigures none;
  EXPECT_FALSE(none.counting());
  none.declareMethods("svc", {"A"});
  call(none, Door::Binary, "svc", "A", true);
  none.limitHit(metrics::Site::Port, metrics::Limit::MaxConnections);
  { rpc::OpenConnection open(none, Door::Binary); }
  EXPECT_EQ(none.limitHits(metrics::Site::Port, metrics::Limit::MaxConnections), 0u);
  // The same site and limit were also hit on the default-built object, so a 2 here would mean the
  // two share storage.
  EXPECT_EQ(figures.limitHits(metrics::Site::Port, metrics::Limit::MaxConnections), 1u);
}

// The registry's callbacks hold the counts: a reading after the figures'
// last copy is gone shows what was counted.
TEST(ServerFiguresLifetimeTest, ReadableAfterTheFiguresAreGone) {
  metrics::Registry registry;
  {
    rpc::ServerFigures figures(registry);
    figures.callRefused(Door::Gateway);
  }
  EXPECT_EQ(samples(registry).at("notification_calls_refused_total{door=\"gateway\"}"), 1);
}

TEST_F(ServerFiguresTest, ConcurrentCallsAllCount) {
  figures.declareMethods("busy", {"Work"});
  // The total must be exactly 4 * 20000 = 80000. Thread 0 also declares again at i = 0, 5000,
  // 10000 and 15000, so a lost increment or a counter reset by declaring would show as a smaller
  // number.
  constexpr int kThreads = 4, kCalls = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kCalls; ++i) {
        call(figures, Door::Binary, "busy", "Work", true);
        // Declarations may come while calls are counted.
        if (t == 0 && i % 5000 == 0) figures.declareMethods("busy", {"Work", "More"});
      }
    });
  }
  // Joining first makes the reading below final, and a std::thread destroyed while still joinable
  // would end the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(samples(registry).at(callSeries("binary", "busy", "Work", "ok")), kThreads * kCalls);
}

}  // namespace
