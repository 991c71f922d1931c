/*
 * Tests the Redis pool, its connections and the server address parser, mostly against a Redis
 * server that the test starts for itself. A test takes connections from a pool, runs commands, and
 * judges the result by the kind of error, the pool's statistics and the captured log. Where the
 * server's own view matters, a separate admin connection asks it; that connection is a client too
 * and appears in the client counts. A connection goes back to its pool on close() or at the end of
 * its scope, so the braces inside the tests decide when the statistics change.
 */
#include "redis/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/log_capture.h"
#include "redis_server.h"

namespace {

using redis::testing::RedisServer;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A failed command, a nil reply and an empty string all come out as "", so only a comparison with
// non-empty text proves success. The length is passed along so that zero bytes do not cut the text
// short.
std::string replyText(const redis::CommandResult& r) {
  return r.ok() && (*r)->str ? std::string((*r)->str, (*r)->len) : "";
}

TEST(RedisDial, EmptyPasswordAndDbUpToZeroSendNeitherAuthNorSelect) {
  RedisServer server;
  auto admin = server.admin();
  for (int db : {0, -1}) {
    // Clears the server's command statistics, so that each round is judged by its own commands
    // alone.
    admin.run({"CONFIG", "RESETSTAT"});
    redis::Pool pool({server.address(), "", db});
    base::Result<redis::Conn> got = pool.get();
    ASSERT_TRUE(got.error().ok()) << got.error().text();
    EXPECT_EQ(replyText(got->command({"PING"})), "PONG");
    EXPECT_FALSE(admin.ran("auth")) << db;
    EXPECT_FALSE(admin.ran("select")) << db;
  }
}

TEST(RedisDial, PasswordIsSentWithAuth) {
  RedisServer server("s3cret");
  nftest::CapturedLog log;

  redis::Pool good({server.address(), "s3cret", 0});
  base::Result<redis::Conn> ok = good.get();
  ASSERT_TRUE(ok.error().ok()) << ok.error().text();
  EXPECT_EQ(replyText(ok->command({"PING"})), "PONG");

  redis::Pool wrong({server.address(), "guess", 0});
  base::Result<redis::Conn> refused = wrong.get();
  EXPECT_FALSE(refused.error().ok());
  EXPECT_FALSE(refused.ok());
  // A refused login must give its place back, or repeated failures would use up maxActive.
  EXPECT_EQ(wrong.stats().active, 0u);
  EXPECT_THAT(log.text(), HasSubstr("connect redis invalid password"));
  EXPECT_THAT(log.text(), Not(HasSubstr("guess")));

  // No password: the connection opens but the server turns commands down.
  redis::Pool none({server.address(), "", 0});
  base::Result<redis::Conn> unauth = none.get();
  // Opening succeeds because no AUTH is sent without a password; the refusal shows at the first
  // command. The server did answer, so the error is Service and not Disconnected.
  ASSERT_TRUE(unauth.error().ok());
  redis::CommandResult r = unauth->command({"PING"});
  EXPECT_EQ(r.error().kind(), base::Error::Kind::Service);
  EXPECT_THAT(r.error().text(), HasSubstr("NOAUTH"));
}

TEST(RedisDial, SelectsTheConfiguredDatabase) {
  RedisServer server;
  auto admin = server.admin();
  redis::Pool pool({server.address(), "", 2});
  base::Result<redis::Conn> got = pool.get();
  ASSERT_TRUE(got.error().ok()) << got.error().text();
  ASSERT_TRUE(got->command({"SET", "where", "db2"}).error().ok());

  // The admin connection is still on database 0, where the key must not exist. After SELECT 2 the
  // same GET finds it, which shows that the pool's connection wrote to the configured database.
  EXPECT_EQ(admin.text({"GET", "where"}), "");
  admin.run({"SELECT", "2"});
  EXPECT_EQ(admin.text({"GET", "where"}), "db2");
}

TEST(RedisDial, FailuresAreReportedAndLogged) {
  RedisServer server;
  nftest::CapturedLog log;
  struct Case {
    const char* name;
    std::string host;
    int64_t db;
    const char* logLine;
  };
  const Case cases[] = {
      {"nothing listening", "127.0.0.1:" + std::to_string(redis::testing::freeLoopbackPort()), 0,
       "redis.Dial failed"},
      {"no port", "127.0.0.1", 0, "redis.Dial failed"},
      // Silently staying on database 0 would put writes in the wrong place.
      {"database out of range", server.address(), 99, "redis select db 99 failed"},
      // Not database 1, which the low 32 bits would name.
      {"database past 32 bits", server.address(), 4294967297, "redis select db 4294967297 failed"},
  };
  for (const Case& c : cases) {
    redis::DialSettings settings;
    settings.host = c.host;
    settings.db = c.db;
    redis::Pool pool(settings);
    base::Result<redis::Conn> got = pool.get();
    EXPECT_FALSE(got.error().ok()) << c.name;
    // A failed dial, or a failed SELECT after a good dial, must leave no connection counted as
    // active.
    EXPECT_EQ(pool.stats().active, 0u) << c.name;
    EXPECT_THAT(log.text(), HasSubstr(c.logLine)) << c.name;
  }
}

TEST(RedisPool, FullPoolFailsAtOnceUntilAConnectionComesBack) {
  RedisServer server;
  redis::PoolOptions options;
  options.maxActive = 2;
  redis::Pool pool({server.address(), "", 0}, options);
  // Both are held at once, which fills the pool up to maxActive.
  base::Result<redis::Conn> a = pool.get(), b = pool.get();
  ASSERT_TRUE(a.error().ok() && b.error().ok());
  auto start = std::chrono::steady_clock::now();
  base::Result<redis::Conn> c = pool.get();
  EXPECT_EQ(c.error().kind(), base::Error::Kind::Overloaded);
  // Shows that a full pool refuses the caller instead of waiting for a connection to come back.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  a->close();
  EXPECT_TRUE(pool.get().error().ok());
}

TEST(RedisPool, KeepsAtMostThreeIdleAndReusesThem) {
  RedisServer server;
  auto admin = server.admin();
  redis::Pool pool({server.address(), "", 0});
  EXPECT_EQ(pool.options().maxIdle, 3u);
  EXPECT_EQ(pool.options().maxActive, 1000u);
  EXPECT_EQ(pool.options().idleTimeout, 300s);
  {
    std::vector<redis::Conn> taken;
    // Five are held together, so none can be reused: 5 active in the pool, and 6 clients on the
    // server with the admin connection.
    for (int i = 0; i < 5; ++i) taken.push_back(pool.get().value());
    EXPECT_EQ(pool.stats().active, 5u);
    EXPECT_EQ(admin.clients(), 6);
  }
  // Of the five given back, three stay idle and two are closed. Idle connections still count as
  // active, so both figures are 3.
  EXPECT_EQ(pool.stats().active, 3u);
  EXPECT_EQ(pool.stats().idle, 3u);
  // The server may notice the closed connections a little later, so this waits for the count to
  // settle at 3 idle plus the admin.
  EXPECT_EQ(admin.clientsSettledAt(4), 4);

  // The temporary connection goes back at the end of the statement. Getting the same id next, with
  // three idle to choose from, shows that the one just returned is taken first.
  long long id = pool.get()->command({"CLIENT", "ID"}).value()->integer;
  EXPECT_EQ(pool.get()->command({"CLIENT", "ID"}).value()->integer, id);
  EXPECT_EQ(pool.stats().active, 3u);
}

TEST(RedisPool, IdleConnectionsExpireAfter300Seconds) {
  RedisServer server;
  auto admin = server.admin();
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  redis::PoolOptions options;
  // The pool reads its time from here, so the test moves the clock by hand and need not sleep.
  options.clock = [&] { return now; };
  redis::Pool pool({server.address(), "", 0}, options);
  auto clientId = [&] { return pool.get()->command({"CLIENT", "ID"}).value()->integer; };

  long long first = clientId();
  // At 299 s the connection is still reused, and that use starts its idle time afresh.
  now += 299s;
  EXPECT_EQ(clientId(), first);
  // Counted from the last use, not from the dial, exactly 300 s have passed, and that is already
  // enough to expire.
  now += 300s;
  long long second = clientId();
  EXPECT_NE(second, first);
  // The expired connection was replaced, not kept beside the new one: the server sees the new one
  // and the admin.
  EXPECT_EQ(pool.stats().active, 1u);
  EXPECT_EQ(admin.clientsSettledAt(2), 2);
}

TEST(RedisPool, BrokenConnectionIsNotKeptIdle) {
  RedisServer server;
  auto admin = server.admin();
  redis::Pool pool({server.address(), "", 0});
  {
    base::Result<redis::Conn> got = pool.get();
    long long id = got->command({"CLIENT", "ID"}).value()->integer;
    // The server closes the connection from its side; the pool's holder finds out with its next
    // command.
    admin.run({"CLIENT", "KILL", "ID", std::to_string(id)});
    EXPECT_EQ(got->command({"PING"}).error().kind(), base::Error::Kind::Disconnected);
  }
  // Leaving the scope dropped the broken connection instead of putting it back among the idle
  // ones.
  EXPECT_EQ(pool.stats().active, 0u);
  EXPECT_EQ(pool.stats().idle, 0u);
  // A server error reply leaves the connection usable.
  {
    base::Result<redis::Conn> got = pool.get();
    EXPECT_EQ(got->command({"NOSUCHCOMMAND"}).error().kind(), base::Error::Kind::Service);
  }
  EXPECT_EQ(pool.stats().idle, 1u);
}

// A replica turns writes down with READONLY, as a demoted primary does after
// a failover: that connection and the idle ones (same server) are dropped,
// so the next Get dials afresh.
TEST(RedisPool, ReadOnlyServerDropsTheConnectionAndTheIdleOnes) {
  RedisServer primary;
  // A replica refuses writes by default, which gives the READONLY reply this test needs.
  RedisServer replica("", {"--replicaof", "127.0.0.1", std::to_string(primary.port())});
  redis::Pool pool({replica.address(), "", 0});
  // Taken before the writer and closed after it, so that there are two separate connections.
  // Closed earlier, this one would simply be handed out again as the writer.
  base::Result<redis::Conn> kept = pool.get();
  {
    base::Result<redis::Conn> writer = pool.get();
    kept->close();
    ASSERT_EQ(pool.stats().idle, 1u);
    redis::CommandResult r = writer->command({"SET", "k", "v"});
    // The server did answer, yet the error counts as Disconnected, unlike the Service error of an
    // unknown command: the connection is of no more use for writing.
    EXPECT_EQ(r.error().kind(), base::Error::Kind::Disconnected);
    EXPECT_THAT(r.error().text(), HasSubstr("READONLY"));
  }
  EXPECT_EQ(pool.stats().active, 0u);
  EXPECT_EQ(pool.stats().idle, 0u);
}

// One connection that breaks is dropped alone: the idle ones stay.
TEST(RedisPool, BrokenConnectionLeavesTheIdleOnes) {
  RedisServer server;
  auto admin = server.admin();
  redis::Pool pool({server.address(), "", 0});
  // Both are taken before either is returned, so they are different connections and killing one
  // does not touch the other.
  base::Result<redis::Conn> a = pool.get(), b = pool.get();
  a->close();
  ASSERT_EQ(pool.stats().idle, 1u);
  long long id = b->command({"CLIENT", "ID"}).value()->integer;
  admin.run({"CLIENT", "KILL", "ID", std::to_string(id)});
  EXPECT_EQ(b->command({"PING"}).error().kind(), base::Error::Kind::Disconnected);
  b->close();
  EXPECT_EQ(pool.stats().idle, 1u);
  // The one active connection is the idle one that a gave back.
  EXPECT_EQ(pool.stats().active, 1u);
}

// A primary that cannot reach its replicas refuses writes (NOREPLICAS): the
// connection is not reused, so the next one looks for the primary again.
TEST(RedisPool, NoReplicasIsAnUnavailableServer) {
  // The server demands one connected replica for a write and has none, so it refuses SET with
  // NOREPLICAS.
  RedisServer server("", {"--min-replicas-to-write", "1"});
  redis::Pool pool({server.address(), "", 0});
  {
    base::Result<redis::Conn> got = pool.get();
    redis::CommandResult r = got->command({"SET", "k", "v"});
    EXPECT_EQ(r.error().kind(), base::Error::Kind::Disconnected);
    EXPECT_THAT(r.error().text(), HasSubstr("NOREPLICAS"));
  }
  EXPECT_EQ(pool.stats().idle, 0u);
  EXPECT_EQ(pool.stats().active, 0u);
}

// A frozen server (SIGSTOP): a command waits no longer than its deadline
// and comes back as Deadline, saying its outcome is unknown; a deadline
// already past sends nothing.
TEST(RedisPool, DeadlineBoundsACommandOnAFrozenServer) {
  RedisServer server;
  redis::Pool pool({server.address(), "", 0});
  base::Result<redis::Conn> got = pool.get();
  // Proves that the connection works before the freeze, so the failure below can only come from
  // the deadline.
  ASSERT_TRUE(got->command({"PING"}).error().ok());
  server.pause();
  redis::CommandResult r =
      got->command({"SET", "k", "v"}, std::chrono::steady_clock::now() + 200ms);
  // The server may still carry out the SET it received while frozen, which is why the error calls
  // the outcome unknown.
  server.resume();
  EXPECT_EQ(r.error().kind(), base::Error::Kind::Deadline);
  EXPECT_THAT(r.error().text(), HasSubstr("outcome unknown"));

  // The first connection is still held in got, so this is another one, untouched by the timed-out
  // command.
  base::Result<redis::Conn> late = pool.get();
  ASSERT_TRUE(late.error().ok());
  redis::CommandResult past =
      late->command({"SET", "k2", "v"}, std::chrono::steady_clock::now() - 1ms);
  EXPECT_EQ(past.error().kind(), base::Error::Kind::Deadline);
  EXPECT_THAT(past.error().text(), HasSubstr("before the command was sent"));
  // Uses a key of its own, because k may have been written after the server resumed; the absence
  // of k2 shows that nothing was sent.
  EXPECT_EQ(server.admin().integer({"EXISTS", "k2"}), 0);
  // The limit was for that command only.
  EXPECT_TRUE(late->command({"PING"}).error().ok());
}

// After breakerThreshold failures in a row, Get answers at once; one probe
// goes through after each back-off (doubling), and a probe that gets an
// answer closes the breaker.
TEST(RedisPool, CircuitBreakerOpensBacksOffAndClosesOnAProbe) {
  RedisServer server;
  // With the server down, a dial fails, and the failures needed to open the breaker can be
  // produced at will.
  server.stop();
  auto now = std::chrono::steady_clock::now();
  redis::PoolOptions options;
  options.breakerThreshold = 2;
  options.backoffMin = 100ms;
  options.backoffMax = 400ms;
  options.logDialFailures = false;
  options.clock = [&now] { return now; };
  redis::Pool pool({server.address(), "", 0}, options);

  EXPECT_EQ(pool.get().error().kind(), base::Error::Kind::Disconnected);
  // One failure is below the threshold of 2; the second one opens the breaker. Both were real
  // dials.
  EXPECT_FALSE(pool.stats().breakerOpen);
  EXPECT_EQ(pool.get().error().kind(), base::Error::Kind::Disconnected);
  EXPECT_TRUE(pool.stats().breakerOpen);
  EXPECT_EQ(pool.stats().dials, 2u);

  struct Step {
    std::chrono::milliseconds advance;
    bool dials;  // a probe goes through
  };
  // 100 ms, then 200 ms (doubled), then 400 ms, then capped at 400 ms.
  const Step steps[] = {{0ms, false},  {99ms, false},  {1ms, true}, {100ms, false},
                        {100ms, true}, {399ms, false}, {1ms, true}, {400ms, true}};
  // Counted from the opening, the calls come at 0, 99, 100, 200, 300, 699, 700 and 1100 ms. Probes
  // go out at 100, 300, 700 and 1100 ms, and their failures set the next waits to 200, 400, 400
  // and 400 ms.
  for (size_t i = 0; i < std::size(steps); ++i) {
    now += steps[i].advance;
    const uint64_t before = pool.stats().dials;
    base::Result<redis::Conn> got = pool.get();
    EXPECT_EQ(got.error().kind(), base::Error::Kind::Disconnected) << i;
    // A refused call and a failed probe both report Disconnected; the dial count tells them apart.
    EXPECT_EQ(pool.stats().dials, before + (steps[i].dials ? 1 : 0)) << i;
    if (!steps[i].dials) {
      EXPECT_THAT(got.error().text(), HasSubstr("circuit breaker")) << i;
    }
  }

  server.start();
  // The last probe failed at the previous step, so the capped wait of 400 ms has to pass before
  // the next one may go out.
  now += 400ms;
  {
    base::Result<redis::Conn> probe = pool.get();
    ASSERT_TRUE(probe.error().ok()) << probe.error().text();
    // While the probe is out, the others are still refused.
    EXPECT_EQ(pool.get().error().kind(), base::Error::Kind::Disconnected);
    // The answer to this command is what shows the server to be back; the breaker is seen closed
    // once the probe has been returned.
    EXPECT_TRUE(probe->command({"PING"}).error().ok());
  }
  EXPECT_FALSE(pool.stats().breakerOpen);
  EXPECT_TRUE(pool.get().error().ok());
}

// A dial through Sentinels that ask for a password sends it to them (and
// only to them), never to the log.
TEST(RedisDial, SentinelPasswordIsSentToTheSentinels) {
  // A plain redis-server with a password stands in for a Sentinel: it
  // counts the AUTH it accepts, then refuses SENTINEL.
  RedisServer sentinel("guard");
  auto admin = sentinel.admin();
  nftest::CapturedLog log;
  const std::string url = "sentinel://" + sentinel.address() + "/main";
  // Cuts the AUTH line out of the server's command statistics. It is empty when no AUTH has run
  // since the last reset.
  auto authLine = [&] {
    std::string stats = admin.text({"INFO", "commandstats"});
    size_t at = stats.find("cmdstat_auth:");
    return at == std::string::npos ? std::string() : stats.substr(at, stats.find('\n', at) - at);
  };

  // The admin connection had to log in as well; the reset removes that AUTH from the count.
  admin.run({"CONFIG", "RESETSTAT"});
  // The dial fails in both rounds, as this server cannot answer SENTINEL; the test looks at which
  // AUTH was sent. Without a Sentinel password there must be none.
  EXPECT_FALSE(redis::Dial({url, "", 0}, 1s).ok());
  EXPECT_EQ(authLine(), "");

  admin.run({"CONFIG", "RESETSTAT"});
  EXPECT_FALSE(redis::Dial({url, "data-password", 0, "", "guard"}, 1s).ok());
  EXPECT_THAT(authLine(), HasSubstr("calls=1,"));
  // The one AUTH was accepted, so it carried the Sentinel password and not "data-password", which
  // this server would have refused.
  EXPECT_THAT(authLine(), HasSubstr("failed_calls=0"));
  EXPECT_THAT(log.text(), Not(HasSubstr("guard")));
}

TEST(RedisPool, PipelineIsOneRoundTripWithAReplyPerCommand) {
  RedisServer server;
  redis::Pool pool({server.address(), "", 0});
  base::Result<redis::Conn> got = pool.get();
  // The unknown command in the middle fails alone: the GET after it still runs, and the replies
  // stand in the order of the commands.
  std::vector<redis::CommandResult> r =
      got->pipeline({{"SET", "a", "1"}, {"NOSUCHCOMMAND"}, {"GET", "a"}});
  // Stops the test on a wrong size, since the lines below index the vector without a check.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].error().ok());
  EXPECT_EQ(r[1].error().kind(), base::Error::Kind::Service);
  EXPECT_EQ(replyText(r[2]), "1");
}

TEST(RedisAddress, SentinelAndPlainForms) {
  struct Case {
    const char* url;
    std::string host;
    std::vector<std::string> sentinels;
    std::string primary;
    bool ok;
  };
  // A plain address fills the host; a Sentinel one leaves it empty and fills the list and the
  // primary's name. Refused are an empty name, a Sentinel without a port, a second slash after the
  // name and a plain address without a port.
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379", {}, "", true},
      {"[::1]:6379", "[::1]:6379", {}, "", true},
      {"sentinel://a:26379,b:26380/main", "", {"a:26379", "b:26380"}, "main", true},
      {"sentinel://a:26379/", "", {}, "", false},
      {"sentinel://a/main", "", {}, "", false},
      {"sentinel://a:1/main/x", "", {}, "", false},
      {"redis", "", {}, "", false},
  };
  for (const Case& c : cases) {
    base::Result<redis::ServerAddress> p = redis::ParseServerUrl(c.url);
    EXPECT_EQ(p.ok(), c.ok) << c.url << ": " << p.error().text();
    // For a refused address there is no value to look at.
    if (!c.ok) continue;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->sentinels, c.sentinels) << c.url;
    EXPECT_EQ(p->primaryName, c.primary) << c.url;
  }
}

TEST(RedisPool, ConnectionsSharedAcrossThreads) {
  RedisServer server;
  redis::Pool pool({server.address(), "", 0});
  std::vector<std::thread> threads;
  // Atomic because the four threads add to it at the same time.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        base::Result<redis::Conn> got = pool.get();
        // A key for each thread, so that its final value tells how many of that thread's commands
        // took effect.
        std::string key = "k" + std::to_string(t);
        if (!got || got->command({"INCR", key}).error()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.stats().idle, 3u);
  // With the threads joined, every connection has been returned or closed, so whatever is still
  // active must be idle.
  EXPECT_EQ(pool.stats().active, pool.stats().idle);
  EXPECT_EQ(server.admin().text({"GET", "k3"}), "50");
}

TEST(RedisPool, OpensNothingUntilAConnectionIsTaken) {
  RedisServer server("s3cret");
  auto admin = server.admin();
  auto pool = std::make_unique<redis::Pool>(redis::DialSettings{server.address(), "s3cret", 2});
  // The one client is the admin connection: building the pool has not contacted the server.
  EXPECT_EQ(admin.clients(), 1);
  EXPECT_EQ(pool->stats().active, 0u);

  base::Result<redis::Conn> got = pool->get();
  ASSERT_TRUE(got.error().ok()) << got.error().text();
  ASSERT_TRUE(got->command({"SET", "init", "yes"}).error().ok());
  // The pool was set to database 2, so the admin must switch there to find the key. This shows
  // that both login and selection took place on the first get().
  admin.run({"SELECT", "2"});
  EXPECT_EQ(admin.text({"GET", "init"}), "yes");
}

}  // namespace
