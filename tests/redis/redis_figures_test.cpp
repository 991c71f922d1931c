#include "redis/redis_figures.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "metrics/registry.h"
#include "metrics/registry_samples.h"
#include "redis/pool.h"
#include "redis_server.h"

namespace {

using metricstest::samples;

std::string series(const std::string& command, const char* outcome) {
  return "notification_redis_commands_total{command=\"" + command + "\",outcome=\"" + outcome +
         "\"}";
}

TEST(RedisFigures, CommandNamesAreCapped) {
  metrics::Registry registry;
  const redis::RedisFigures figures(registry);
  // Nothing counted: the family is left out, the JSON member is empty.
  EXPECT_EQ(registry.prometheus(), "");
  EXPECT_EQ(registry.json().dump(), R"({"redis":[]})");

  figures.command("GET", true);
  figures.command("GET", false);
  for (size_t i = 0; i < redis::RedisFigures::kMaxCommandNames + 5; ++i) {
    figures.command("CMD" + std::to_string(i), true);
  }
  // A name counted before the cap keeps its own series.
  figures.command("GET", true);
  auto now = samples(registry);
  EXPECT_EQ(now.at(series("GET", "ok")), 2);
  EXPECT_EQ(now.at(series("GET", "error")), 1);
  EXPECT_EQ(now.at(series("other", "ok")), 6);
  size_t names = 0;
  for (const auto& [name, value] : now) names += name.ends_with("outcome=\"ok\"}") ? 1 : 0;
  EXPECT_EQ(names, redis::RedisFigures::kMaxCommandNames + 1);  // with "other"
  EXPECT_EQ(registry.json()["redis"].size(), redis::RedisFigures::kMaxCommandNames + 1);
}

// A pool's connections count each command they send, alone or in a
// pipeline, by name and by whether Redis answered it without an error.
TEST(RedisFigures, PoolCountsItsCommands) {
  redis::testing::RedisServer server;
  metrics::Registry registry;
  redis::PoolOptions options;
  options.figures = redis::RedisFigures(registry);
  redis::Pool pool({server.address(), "", 0}, options);
  base::Result<redis::Conn> conn = pool.get();
  ASSERT_TRUE(conn.error().ok()) << conn.error().text();
  ASSERT_TRUE(conn->command({"SET", "k", "text"}).ok());
  EXPECT_FALSE(conn->command({"INCR", "k"}).ok());  // not a number
  const auto replies = conn->pipeline({{"GET", "k"}, {"INCR", "k"}, {"GET", "k"}});
  ASSERT_EQ(replies.size(), 3u);

  auto now = samples(registry);
  EXPECT_EQ(now.at(series("SET", "ok")), 1);
  EXPECT_EQ(now.at(series("INCR", "ok")), 0);
  EXPECT_EQ(now.at(series("INCR", "error")), 2);
  EXPECT_EQ(now.at(series("GET", "ok")), 2);
}

}  // namespace
