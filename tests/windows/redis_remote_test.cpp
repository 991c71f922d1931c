// The Redis pool against a redis-server the runner started (its address in
// NF_TEST_REDIS, password "s3cret"): dial, authentication, commands,
// pipelines and connections shared across threads, over this system's
// sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "redis/pool.h"

namespace {

// getenv() gives null for an unset variable, and a std::string must not be built from null; the
// fixture reports the empty result.
std::string serverAddress() {
  const char* address = std::getenv("NF_TEST_REDIS");
  return address != nullptr ? address : "";
}

// Copies by length, so zero bytes in a value survive. A failed command and a reply without a
// string, such as an integer, both give an empty text.
std::string text(const redis::CommandResult& r) {
  return r.ok() && (*r)->str != nullptr ? std::string((*r)->str, (*r)->len) : "";
}

// A fatal failure in SetUp() keeps the test body from running, so a missing address is reported
// once and nothing is dialled.
class RemoteRedis : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(serverAddress().empty()) << "NF_TEST_REDIS is not set"; }
};

// A wrong password fails the dial itself, while an empty one succeeds and is refused only at the
// first command.
TEST_F(RemoteRedis, DialAuthenticatesAndSelects) {
  struct Case {
    std::string password;
    int64_t db;
    bool ok;
  } cases[] = {{"s3cret", 0, true}, {"s3cret", 3, true}, {"wrong", 0, false}, {"", 0, true}};
  for (const Case& c : cases) {
    base::Result<redis::Dialed> d =
        redis::Dial({serverAddress(), c.password, c.db}, std::chrono::seconds(5));
    EXPECT_EQ(d.ok(), c.ok) << c.password << " " << d.error().text();
    // Dial() hands over a raw hiredis context, which the caller has to free.
    if (d) redisFree(d->context);
  }
  // Without the password the connection stands but commands are refused.
  redis::Pool pool({serverAddress(), "", 0});
  base::Result<redis::Conn> got = pool.get();
  ASSERT_TRUE(got.error().ok()) << got.error().text();
  EXPECT_EQ(got->command({"GET", "x"}).error().kind(), base::Error::Kind::Service);
}

TEST_F(RemoteRedis, PipelineAndCommandsRoundTrip) {
  redis::Pool pool({serverAddress(), "s3cret", 1});
  base::Result<redis::Conn> got = pool.get();
  ASSERT_TRUE(got.error().ok()) << got.error().text();
  std::string big(100000, 'x');  // more than one socket write
  // The unknown command in the middle must spoil only its own result: the replies stay in order,
  // and the GET after it still returns all 100000 bytes.
  std::vector<redis::CommandResult> r =
      got->pipeline({{"SET", "a", big}, {"NOSUCHCOMMAND"}, {"GET", "a"}});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].error().ok());
  EXPECT_EQ(r[1].error().kind(), base::Error::Kind::Service);
  EXPECT_EQ(text(r[2]), big);
}

TEST_F(RemoteRedis, ConnectionsSharedAcrossThreads) {
  redis::Pool pool({serverAddress(), "s3cret", 2});
  // Clears the counter an earlier run may have left, as the final count is compared exactly.
  ASSERT_TRUE(pool.get()->command({"DEL", "n"}).error().ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Each round takes a connection and gives it up at the end of the iteration, so the
        // threads keep competing for the pool.
        base::Result<redis::Conn> got = pool.get();
        if (!got || got->command({"INCR", "n"}).error()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads can hold four connections at once, yet at most three may stay idle afterwards.
  EXPECT_LE(pool.stats().idle, 3u);
  // 4 threads times 50 increments; a lost or repeated command would change the 200.
  EXPECT_EQ(text(pool.get()->command({"GET", "n"})), "200");
}

// After close() the dead connection must not count as idle, so the next get() has to supply a
// working one, which the PONG proves.
TEST_F(RemoteRedis, ConnectionKilledByTheServerIsNotKept) {
  redis::Pool pool({serverAddress(), "s3cret", 0});
  base::Result<redis::Conn> got = pool.get();
  ASSERT_TRUE(got.error().ok());
  // Kills this connection too; its reply may or may not arrive first.
  got->command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "no"});
  EXPECT_FALSE(got->command({"PING"}).error().ok());
  got->close();
  EXPECT_EQ(pool.stats().idle, 0u);
  EXPECT_EQ(text(pool.get()->command({"PING"})), "PONG");
}

}  // namespace
