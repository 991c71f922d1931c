/*
 * Checks the metrics figures from the outside: a test records calls, connections or Redis
 * commands, renders the figures as Prometheus text or JSON, and compares the numbers read back.
 * The figures belong to the process and are not reset between tests. A test therefore uses a
 * service name of its own or compares with a snapshot taken at its start.
 */
#include "metrics/figures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every sample line of the Prometheus text, by series (name and labels).
std::map<std::string, double> samples() {
  // A line such as x{door="gateway"} 2 becomes the key x{door="gateway"} with the value 2. A value
  // that is not a number makes std::stod throw, which fails the test.
  std::map<std::string, double> out;
  std::istringstream lines(metrics::renderPrometheus());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    // The value follows the last space; searching from the end keeps label values that contain
    // spaces inside the key.
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

std::set<std::string> seriesNames() {
  std::set<std::string> names;
  for (const auto& [series, value] : samples()) names.insert(series);
  return names;
}

// The result is looked up as a plain string, so the label order must match the rendered text
// exactly. Nothing is escaped here: pass no quotes, backslashes or newlines.
std::string callSeries(const char* door, const char* service, const char* method,
                       const char* outcome) {
  return std::string("notification_calls_total{door=\"") + door + "\",service=\"" + service +
         "\",method=\"" + method + "\",outcome=\"" + outcome + "\"}";
}

// The timer is finished as soon as it is made, so durations are near zero; tests can rely on the
// number of calls, not on their times.
void call(metrics::Door door, std::string_view service, std::string_view method, bool ok) {
  metrics::CallTimer timer;
  timer.done(door, service, method, ok);
}

TEST(FiguresTest, CallsAreCountedUnderDeclaredNamesOnly) {
  metrics::declareMethods("svc", {"Ping", "Pong"});
  // Taken after the declaration, which itself adds series; an earlier snapshot would make the
  // comparison below fail.
  const std::set<std::string> before = seriesNames();
  // Declared methods stand at zero on every door from the start.
  EXPECT_EQ(samples().at(callSeries("jsonrpc", "svc", "Pong", "error")), 0);

  struct Case {
    metrics::Door door;
    const char* service;
    const char* method;
    bool ok;
  };
  // The first two rows are equal, hence the 2 expected below. The last three fall under
  // "unregistered", one on each door.
  const std::vector<Case> cases = {
      {metrics::Door::Binary, "svc", "Ping", true},
      {metrics::Door::Binary, "svc", "Ping", true},
      {metrics::Door::Gateway, "svc", "Pong", false},
      {metrics::Door::JsonRpc, "svc", "Ping", true},
      {metrics::Door::Binary, "svc", "ping", true},        // case matters
      {metrics::Door::Gateway, "other", "Ping", false},    // unknown service
      {metrics::Door::JsonRpc, "svc", "Nope\"\n", false},  // unknown method
  };
  const auto start = samples();
  for (const Case& c : cases) call(c.door, c.service, c.method, c.ok);
  auto now = samples();
  // at() throws for a series that is missing, so an absent one fails the test instead of reading
  // as zero.
  auto added = [&](const std::string& s) { return now.at(s) - start.at(s); };
  EXPECT_EQ(added(callSeries("binary", "svc", "Ping", "ok")), 2);
  EXPECT_EQ(added(callSeries("gateway", "svc", "Pong", "error")), 1);
  EXPECT_EQ(added(callSeries("jsonrpc", "svc", "Ping", "ok")), 1);
  EXPECT_EQ(added(callSeries("binary", "unregistered", "unregistered", "ok")), 1);
  EXPECT_EQ(added(callSeries("gateway", "unregistered", "unregistered", "error")), 1);
  EXPECT_EQ(added(callSeries("jsonrpc", "unregistered", "unregistered", "error")), 1);
  // The unknown names added no series.
  EXPECT_EQ(seriesNames(), before);
  // Searches the raw text because samples() skips the lines that start with #.
  EXPECT_THAT(metrics::renderPrometheus(), Not(HasSubstr("Nope")));

  // Each call also lands in its histogram.
  const std::string count =
      "notification_call_duration_seconds_count{door=\"binary\",service=\"svc\",method=\"Ping\"}";
  EXPECT_EQ(added(count), 2);
}

TEST(FiguresTest, DeclaringAgainKeepsCounts) {
  metrics::declareMethods("again", {"A"});
  call(metrics::Door::Binary, "again", "A", true);
  // A is declared a second time with a count of 1 already on it, while B is new and must start at
  // 0.
  metrics::declareMethods("again", {"A", "B"});
  auto now = samples();
  EXPECT_EQ(now.at(callSeries("binary", "again", "A", "ok")), 1);
  EXPECT_EQ(now.at(callSeries("binary", "again", "B", "ok")), 0);
}

TEST(FiguresTest, ConnectionsOpenAndAccepted) {
  const auto start = samples();
  {
    metrics::OpenConnection a(metrics::Door::Gateway);
    metrics::OpenConnection b(metrics::Door::Gateway);
    auto now = samples();
    EXPECT_EQ(now.at("notification_connections{door=\"gateway\"}") -
                  start.at("notification_connections{door=\"gateway\"}"),
              2);
  }
  // Both connections have been destroyed by now, so the gauge is back at its start, while the
  // accepted total keeps the two.
  auto now = samples();
  EXPECT_EQ(now.at("notification_connections{door=\"gateway\"}"),
            start.at("notification_connections{door=\"gateway\"}"));
  EXPECT_EQ(now.at("notification_connections_accepted_total{door=\"gateway\"}") -
                start.at("notification_connections_accepted_total{door=\"gateway\"}"),
            2);
}

TEST(FiguresTest, GaugesShowOnlyWithASource) {
  EXPECT_FALSE(samples().contains("notification_subscribers"));
  int subscribers = 4;
  metrics::setGaugeSource(metrics::Gauge::Subscribers, [&] { return double(subscribers); });
  EXPECT_EQ(samples().at("notification_subscribers"), 4);
  // Nothing is told of the change: the source is asked again at the next rendering.
  subscribers = 1;
  EXPECT_EQ(samples().at("notification_subscribers"), 1);
  // The source refers to a local variable, so it must be removed before the test returns; a later
  // rendering would otherwise call it with a dangling reference.
  metrics::setGaugeSource(metrics::Gauge::Subscribers, nullptr);
  EXPECT_FALSE(samples().contains("notification_subscribers"));
}

TEST(FiguresTest, RedisCommandNamesAreCapped) {
  metrics::redisCommand("GET", true);
  metrics::redisCommand("GET", false);
  // If no name was recorded before, GET takes one place and the first kMaxRedisCommands - 1 of
  // these take the rest, which leaves 6 for "other".
  for (size_t i = 0; i < metrics::kMaxRedisCommands + 5; ++i) {
    metrics::redisCommand("CMD" + std::to_string(i), true);
  }
  auto now = samples();
  EXPECT_EQ(now.at("notification_redis_commands_total{command=\"GET\",outcome=\"ok\"}"), 1);
  EXPECT_EQ(now.at("notification_redis_commands_total{command=\"GET\",outcome=\"error\"}"), 1);
  EXPECT_GE(now.at("notification_redis_commands_total{command=\"other\",outcome=\"ok\"}"), 5);
  size_t names = 0;
  for (const auto& [series, value] : now) {
    // Looking at one outcome counts a command once, although GET has an error series too.
    if (series.starts_with("notification_redis_commands_total") &&
        series.ends_with("outcome=\"ok\"}")) {
      ++names;
    }
  }
  EXPECT_EQ(names, metrics::kMaxRedisCommands + 1);  // with "other"
}

TEST(FiguresTest, JsonCarriesTheSameCounts) {
  metrics::declareMethods("json", {"M"});
  call(metrics::Door::Gateway, "json", "M", false);
  // The rendered members come without enclosing braces, so they are added to make a complete
  // object.
  nlohmann::json j = nlohmann::json::parse("{" + metrics::renderJsonMembers() + "}");
  EXPECT_TRUE(j["enabled"].get<bool>());
  bool found = false;
  for (const auto& c : j["calls"]) {
    if (c["service"] == "json" && c["method"] == "M" && c["door"] == "gateway") {
      found = true;
      EXPECT_EQ(c["error"], 1);
      EXPECT_EQ(c["duration"]["count"], 1);
      // The extra bucket holds what lies beyond the last bound.
      EXPECT_EQ(c["duration"]["buckets"].size(), c["duration"]["bounds"].size() + 1);
    }
  }
  EXPECT_TRUE(found);
}

TEST(FiguresTest, ConcurrentCallsAllCount) {
  metrics::declareMethods("busy", {"Work"});
  constexpr int kThreads = 4, kCalls = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Thread 0 declares again at i = 0, 5000, 10000 and 15000. A count lost during one of these
      // would leave the total below 80000.
      for (int i = 0; i < kCalls; ++i) {
        call(metrics::Door::Binary, "busy", "Work", true);
        // Declarations may come while calls are counted.
        if (t == 0 && i % 5000 == 0) metrics::declareMethods("busy", {"Work", "More"});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(samples().at(callSeries("binary", "busy", "Work", "ok")), kThreads * kCalls);
}

}  // namespace
