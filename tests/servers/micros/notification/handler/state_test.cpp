// The two engines behind the manager: the memory one, and the Redis one
// against a redis-server of the test's own (and a Sentinel for the failover).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <thread>

#include "fake_outbound.h"
#include "log/log_capture.h"
#include "metrics/registry.h"
#include "redis/redis_server.h"
#include "servers/micros/notification/handler/engine_deadline.h"
#include "servers/micros/notification/handler/engine_gauges.h"
#include "servers/micros/notification/handler/manager.h"
#include "servers/micros/notification/handler/memory_state.h"
#include "servers/micros/notification/handler/redis_state.h"

namespace notification::handler {
namespace {

using redis::testing::RedisSentinel;
using redis::testing::RedisServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr size_t kMax = 1000;

template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> names(const PushPlan& p) {
  std::vector<std::string> out;
  for (const Subscription& s : p.subscribers) out.push_back(s.name);
  return out;
}

// Both engines must keep the same rules; each case runs on a fresh state.
struct Engine {
  const char* name;
  std::function<std::shared_ptr<State>()> make;
};

class StateRules : public ::testing::TestWithParam<Engine> {
 protected:
  std::shared_ptr<State> state = GetParam().make();
};

TEST_P(StateRules, SubscribersKeepFirstOrderOnceEachCaseSensitive) {
  for (const char* name : {"gate", "Gate", "gate", "chat", "gate "}) {
    ASSERT_TRUE(state->subscribe(name, kMax).ok());
  }
  EXPECT_THAT(names(state->plan(kAllUsers, false)), ElementsAre("gate", "Gate", "chat", "gate "));
  EXPECT_EQ(state->subscriberCount().valueOr(0), 4u);
}

TEST_P(StateRules, RemovalSparesANameThatSubscribedAgain) {
  for (const char* name : {"A", "B", "C"}) state->subscribe(name, kMax);
  const PushPlan before = state->plan(kAllUsers, false);
  const Subscription b = before.subscribers[1];

  ASSERT_TRUE(state->removeSubscriptions({b}).ok());
  EXPECT_THAT(names(state->plan(kAllUsers, false)), ElementsAre("A", "C"));
  // B comes back (at the end); a late removal meant for its old
  // subscription must leave the new one.
  state->subscribe("B", kMax);
  ASSERT_TRUE(state->removeSubscriptions({b}).ok());
  EXPECT_THAT(names(state->plan(kAllUsers, false)), ElementsAre("A", "C", "B"));
  // Two at once, one of them no longer listed at all.
  ASSERT_TRUE(
      state->removeSubscriptions({before.subscribers[0], before.subscribers[2], {"nobody", 1}})
          .ok());
  EXPECT_THAT(names(state->plan(kAllUsers, false)), ElementsAre("B"));
}

TEST_P(StateRules, EverySubscribeRenewsTheTokenKeepingThePlace) {
  for (const char* name : {"A", "B"}) ASSERT_TRUE(state->subscribe(name, kMax).ok());
  const Subscription seen = state->plan(kAllUsers, false).subscribers[0];
  // A subscribes again while it is listed: acknowledged, so a removal meant
  // for the subscription seen before must leave it.
  ASSERT_TRUE(state->subscribe("A", kMax).ok());
  ASSERT_TRUE(state->removeSubscriptions({seen}).ok());
  const PushPlan renewed = state->plan(kAllUsers, false);
  EXPECT_THAT(names(renewed), ElementsAre("A", "B"));
  EXPECT_GT(renewed.subscribers[0].token, seen.token);
  ASSERT_TRUE(state->removeSubscriptions({renewed.subscribers[0]}).ok());
  EXPECT_THAT(names(state->plan(kAllUsers, false)), ElementsAre("B"));
}

TEST_P(StateRules, NewNamesBeyondTheLimitAreOverloaded) {
  ASSERT_TRUE(state->subscribe("A", 2).ok());
  ASSERT_TRUE(state->subscribe("B", 2).ok());
  EXPECT_EQ(state->subscribe("C", 2).kind(), base::Error::Kind::Overloaded);
  EXPECT_TRUE(state->subscribe("B", 2).ok());
  EXPECT_THAT(names(state->plan(kAllUsers, false)), ElementsAre("A", "B"));
  ASSERT_TRUE(state->removeSubscriptions({state->plan(kAllUsers, false).subscribers[0]}).ok());
  EXPECT_TRUE(state->subscribe("C", 2).ok());
  EXPECT_THAT(names(state->plan(kAllUsers, false)), ElementsAre("B", "C"));
}

// Instance A's push to S fails while S, restarted, subscribes through
// instance B and is answered: A's removal must not undo that Subscribe.
class ResubscribeDuringPush : public Outbound {
 public:
  explicit ResubscribeDuringPush(std::function<void()> meanwhile) : meanwhile_(meanwhile) {}
  void UpdateUserInfo(int64_t) override {}
  bool OnNotification(const std::string&, int64_t, const std::string&) override { return false; }
  std::vector<PushOutcome> pushAll(const std::vector<std::string>& addrs, int64_t,
                                   const std::string&) override {
    meanwhile_();
    return std::vector<PushOutcome>(addrs.size(), PushOutcome::Unlisted);
  }

 private:
  std::function<void()> meanwhile_;
};

TEST_P(StateRules, AnAcknowledgedSubscribeOutlivesAnEarlierFailedPush) {
  // Two managers over one state: with Redis, two instances of a deployment.
  auto instanceB = newManager(nullptr, state);
  base::Error acknowledged = base::Error::failed("not yet");
  auto instanceA = newManager(
      std::make_shared<ResubscribeDuringPush>([&] { acknowledged = instanceB->subscribe("S"); }),
      state);
  // Nor is it reported as dropped (which would release its pooled client).
  std::vector<std::string> dropped;
  instanceA->onDrop([&](const std::string& name) { dropped.push_back(name); });
  ASSERT_TRUE(instanceA->subscribe("S").ok());
  EXPECT_TRUE(instanceA->sendNotification(1, "x").ok());
  ASSERT_TRUE(acknowledged.ok()) << acknowledged.text();
  EXPECT_THAT(instanceA->subscribers(), ElementsAre("S"));
  EXPECT_THAT(instanceB->subscribers(), ElementsAre("S"));
  EXPECT_THAT(dropped, IsEmpty());
}

TEST_P(StateRules, OnlineUsers) {
  for (int64_t id : {5, 7, 5, -3}) ASSERT_TRUE(state->addUser(id).ok());
  state->removeUser(7);
  state->removeUser(1234);  // never entered: nothing changes
  state->subscribe("gate", kMax);
  struct Case {
    int64_t user;
    bool online;
  };
  for (Case c : {Case{5, true}, Case{-3, true}, Case{7, false}, Case{8, false}}) {
    PushPlan p = state->plan(c.user, true);
    ASSERT_TRUE(p.error.ok()) << p.error.text();
    EXPECT_EQ(p.online, c.online) << c.user;
    if (c.online) {
      EXPECT_THAT(names(p), ElementsAre("gate")) << c.user;
    }
  }
  EXPECT_EQ(state->onlineCount().valueOr(0), 2u);
}

RedisServer& sharedServer() {
  static RedisServer server;
  return server;
}

std::shared_ptr<State> freshRedisState() {
  static int n = 0;
  // A prefix per case keeps the cases apart on one server.
  return std::make_shared<RedisState>(newEnginePool(sharedServer().address(), "", 0),
                                      "case" + std::to_string(++n));
}

INSTANTIATE_TEST_SUITE_P(Engines, StateRules,
                         ::testing::Values(Engine{"memory",
                                                  [] { return std::make_shared<MemoryState>(); }},
                                           Engine{"redis", freshRedisState}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two instances over one Redis are one state; another prefix is another.
TEST(RedisEngine, InstancesShareStateUnderOnePrefix) {
  RedisServer server;
  auto out = std::make_shared<testing::FakeOutbound>();
  out->fail("broken");
  auto a = newManager(
      out, std::make_shared<RedisState>(newEnginePool(server.address(), "", 0), "deploy1"));
  auto b = newManager(
      out, std::make_shared<RedisState>(newEnginePool(server.address(), "", 0), "deploy1"));
  auto other = newManager(
      out, std::make_shared<RedisState>(newEnginePool(server.address(), "", 0), "deploy2"));

  ASSERT_TRUE(a->onUserEnter(42).ok());
  ASSERT_TRUE(a->subscribe("gate").ok());
  ASSERT_TRUE(b->subscribe("broken").ok());
  EXPECT_TRUE(b->isOnline(42));
  EXPECT_FALSE(other->isOnline(42));
  EXPECT_THAT(other->subscribers(), IsEmpty());

  // Posted through b: pushed once to each subscriber, the broken one then
  // gone for a as well.
  Posted posted = b->post(42, 7, "hi");
  EXPECT_TRUE(posted.accepted);
  EXPECT_THAT(out->calls(), ElementsAre("push gate 42 {\"Id\":7,\"Data\":\"hi\"}",
                                        "push broken 42 {\"Id\":7,\"Data\":\"hi\"}"));
  EXPECT_THAT(a->subscribers(), ElementsAre("gate"));
  EXPECT_EQ(a->subscriberCount(), 1u);
  EXPECT_EQ(a->onlineCount(), 1u);

  ASSERT_TRUE(b->onUserExit(42).ok());
  EXPECT_FALSE(a->post(42, 7, "late").accepted);

  // Every key the engines wrote starts with their prefix.
  auto admin = server.admin();
  redis::ReplyPtr keys = admin.run({"KEYS", "*"});
  ASSERT_TRUE(keys);
  for (size_t i = 0; i < keys->elements; ++i) {
    EXPECT_THAT(
        std::string(keys->element[i]->str),
        ::testing::AnyOf(::testing::StartsWith("deploy1:"), ::testing::StartsWith("deploy2:")));
  }
}

// Redis gone: every call that needs it fails with an error (one log line
// for the outage, not one per call); back: calls succeed on new connections.
TEST(RedisEngine, OutageGivesErrorsAndEndsWhenRedisIsBack) {
  RedisServer server;
  nftest::CapturedLog log;
  auto out = std::make_shared<testing::FakeOutbound>();
  auto mgr = newManager(
      out, std::make_shared<RedisState>(newEnginePool(server.address(), "", 0), "notification"));
  ASSERT_TRUE(mgr->onUserEnter(1).ok());

  server.stop();
  const std::vector<std::pair<const char*, std::function<base::Error()>>> calls = {
      {"AddUser", [&] { return mgr->onUserEnter(2); }},
      {"RemoveUser", [&] { return mgr->onUserExit(1); }},
      {"Subscribe", [&] { return mgr->subscribe("gate"); }},
      {"AddNotification", [&] { return mgr->post(1, 3, "x").error; }},
      {"AddNotification -1", [&] { return mgr->post(kAllUsers, 3, "x").error; }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, call] : calls) {
      base::Error err = call();
      EXPECT_EQ(err.kind(), base::Error::Kind::Disconnected) << name;
      EXPECT_THAT(err.text(), HasSubstr("redis")) << name;
    }
  }
  EXPECT_FALSE(mgr->post(kAllUsers, 3, "x").accepted);
  EXPECT_THAT(out->calls(), IsEmpty());

  server.start();  // empty again: nothing is saved
  // The circuit breaker lets a probe through after its back-off.
  ASSERT_TRUE(eventually([&] { return mgr->onUserEnter(2).ok(); }));
  EXPECT_TRUE(mgr->subscribe("gate").ok());
  EXPECT_TRUE(mgr->post(2, 3, "back").accepted);
  EXPECT_THAT(out->calls(), ElementsAre("push gate 2 {\"Id\":3,\"Data\":\"back\"}"));

  const std::string text = log.text();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("notification engine: redis unreachable"), 1u) << text;
  EXPECT_EQ(count("notification engine: redis answers again"), 1u) << text;
  EXPECT_EQ(count("redis.Dial failed"), 0u) << text;  // not one line per attempt
}

TEST(RedisEngine, FollowsThePrimaryAcrossASentinelFailover) {
  RedisServer primary;
  RedisServer replica("", {"--replicaof", "127.0.0.1", std::to_string(primary.port())});
  ASSERT_TRUE(eventually([&] {
    return replica.admin().text({"INFO", "replication"}).find("master_link_status:up") !=
           std::string::npos;
  }));
  RedisSentinel sentinel("main", primary.port());
  // The Sentinel learns of the replica from the primary.
  ASSERT_TRUE(eventually([&] {
    redis::ReplyPtr r = sentinel.admin().run({"SENTINEL", "replicas", "main"});
    return r && r->type == REDIS_REPLY_ARRAY && r->elements == 1;
  }));

  auto out = std::make_shared<testing::FakeOutbound>();
  auto state = std::make_shared<RedisState>(
      // The first Sentinel named does not answer; the engine asks the next.
      newEnginePool("sentinel://127.0.0.1:" + std::to_string(redis::testing::freeLoopbackPort()) +
                        "," + sentinel.address() + "/main",
                    "", 0),
      "notification");
  auto mgr = newManager(out, state);
  ASSERT_TRUE(mgr->onUserEnter(42).ok());
  ASSERT_TRUE(mgr->subscribe("gate").ok());
  // What the engine wrote before the failover has reached the replica
  // (a WAIT on another connection than the writer's would count nothing).
  ASSERT_TRUE(eventually([&] {
    auto r = replica.admin();
    return r.integer({"SISMEMBER", "notification:online", "42"}) == 1 &&
           r.integer({"ZCARD", "notification:subscribers"}) == 1;
  }));

  // Refused until the Sentinel has looked at the replica itself.
  ASSERT_TRUE(eventually([&] {
    return sentinel.admin().text({"SENTINEL", "FAILOVER", "main"}) == "OK";
  }));
  auto role = [](RedisServer& server) {
    redis::ReplyPtr r = server.admin().run({"ROLE"});
    return r && r->elements > 0 ? std::string(r->element[0]->str) : std::string();
  };
  // Done once the Sentinel names the replica and the old primary follows it.
  // (A write the old primary takes before it is demoted is lost: it
  // resynchronises from the new one.)
  ASSERT_TRUE(eventually([&] {
    redis::ReplyPtr r = sentinel.admin().run({"SENTINEL", "get-master-addr-by-name", "main"});
    return r && r->elements == 2 &&
           std::string(r->element[1]->str) == std::to_string(replica.port()) &&
           role(replica) == "master" && role(primary) == "slave";
  }));
  // The engine's pooled connections lead to the old primary, now read-only:
  // the first call finds that out and goes to the new primary.
  ASSERT_TRUE(mgr->onUserEnter(43).ok());
  EXPECT_TRUE(mgr->isOnline(42));
  EXPECT_TRUE(mgr->isOnline(43));
  EXPECT_THAT(mgr->subscribers(), ElementsAre("gate"));
  EXPECT_TRUE(mgr->post(42, 5, "after").accepted);
  EXPECT_EQ(replica.admin().integer({"SISMEMBER", "notification:online", "43"}), 1);
  // The marker came across with the data, but the primary is another
  // process: the last writes before the failover may be gone, so the
  // engine re-asserted what it accepted, once.
  EXPECT_EQ(state->losses(), 1u);
}

RedisEngineOptions noChecker() {
  RedisEngineOptions o;
  o.checkEvery = 0ms;
  return o;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Redis loses everything (FLUSHALL, as a restart without persistence):
// each instance finds out by itself (a plan, or its checker thread when it
// gets no calls), logs and counts it once, and puts back what it accepted.
TEST(RedisEngine, LostStateIsDetectedOnceAndReasserted) {
  RedisServer server;
  nftest::CapturedLog log;
  metrics::Registry figures;
  RedisEngineOptions quick;
  quick.checkEvery = 50ms;
  quick.figures = std::make_shared<EngineFigures>(figures);
  auto stateA = std::make_shared<RedisState>(newEnginePool(server.address(), "", 0), "n", quick);
  auto stateB =
      std::make_shared<RedisState>(newEnginePool(server.address(), "", 0), "n", noChecker());
  auto out = std::make_shared<testing::FakeOutbound>();
  auto a = newManager(out, stateA);
  auto b = newManager(out, stateB);
  ASSERT_TRUE(a->onUserEnter(42).ok());
  ASSERT_TRUE(a->subscribe("gate").ok());
  ASSERT_TRUE(b->subscribe("chat").ok());
  ASSERT_TRUE(b->onUserEnter(7).ok());
  ASSERT_TRUE(b->onUserExit(7).ok());
  // Both have seen the marker.
  ASSERT_TRUE(stateB->check().ok());
  ASSERT_TRUE(eventually([&] { return !server.admin().text({"GET", "n:gen"}).empty(); }));
  ASSERT_TRUE(b->post(kAllUsers, 3, "before").accepted);

  server.admin().run({"FLUSHALL"});
  // Through b (whose own plan sees the marker gone): delivered again to
  // both subscribers, user 42 online again, once a has put its part back.
  ASSERT_TRUE(eventually([&] {
    const size_t before = out->calls().size();
    Posted p = b->post(42, 3, "after");
    return p.accepted && out->calls().size() == before + 2;
  }));
  EXPECT_THAT(b->subscribers(), ::testing::UnorderedElementsAre("gate", "chat"));
  EXPECT_FALSE(b->isOnline(7));  // removed before the loss: stays removed

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stateA->check().ok());
    ASSERT_TRUE(stateB->check().ok());
  }
  EXPECT_EQ(stateA->losses(), 1u);
  EXPECT_EQ(stateB->losses(), 1u);
  EXPECT_EQ(count(log.text(), "redis state may have been lost"), 2u) << log.text();
  // Only stateA counts into these figures.
  EXPECT_THAT(figures.prometheus(), HasSubstr("\nnotification_engine_state_losses_total 1\n"));
  EXPECT_EQ(figures.json()["engine_state_losses"], 1);
}

// Only users added through this instance within userReassertAge come back.
TEST(RedisEngine, ReassertsRecentUsersOnly) {
  RedisServer server;
  auto now = std::chrono::steady_clock::now();
  RedisEngineOptions o = noChecker();
  o.userReassertAge = std::chrono::minutes(10);
  o.clock = [&now] { return now; };
  RedisState state(newEnginePool(server.address(), "", 0), "n", o);
  ASSERT_TRUE(state.check().ok());
  ASSERT_TRUE(state.addUser(1).ok());
  now += std::chrono::minutes(11);
  ASSERT_TRUE(state.addUser(2).ok());
  ASSERT_TRUE(state.addUser(3).ok());
  ASSERT_TRUE(state.removeUser(3).ok());
  server.admin().run({"FLUSHALL"});
  ASSERT_TRUE(state.check().ok());
  EXPECT_EQ(state.losses(), 1u);
  struct Case {
    int64_t user;
    bool online;
  };
  for (Case c : {Case{1, false}, Case{2, true}, Case{3, false}}) {
    EXPECT_EQ(state.plan(c.user, true).online, c.online) << c.user;
  }
}

// A repair reads what to re-assert, then writes it: users removed while it
// runs must stay removed, whichever comes first.
TEST(RedisEngine, UsersRemovedDuringARepairStayRemoved) {
  RedisServer server;
  RedisState state(newEnginePool(server.address(), "", 0), "n", noChecker());
  for (int round = 0; round < 30; ++round) {
    for (int64_t id = 1; id <= 20; ++id) ASSERT_TRUE(state.addUser(id).ok());
    server.admin().run({"DEL", "n:gen"});  // a loss: the next check repairs
    std::thread repairer([&] { EXPECT_TRUE(state.check().ok()); });
    for (int64_t id = 1; id <= 20; ++id) ASSERT_TRUE(state.removeUser(id).ok());
    repairer.join();
    base::Result<size_t> online = state.onlineCount();
    ASSERT_TRUE(online.ok()) << online.error().text();
    ASSERT_EQ(*online, 0u) << "round " << round;
  }
}

// Redis frozen (SIGSTOP): a call with a 200 ms deadline comes back as
// Deadline with its outcome unknown, on the connection it had: no retry.
// Failures in a row open the breaker, which answers Disconnected at once;
// once Redis answers again, a probe closes it.
TEST(RedisEngine, FrozenRedisAnswersWithinTheDeadlineWithoutRetrying) {
  RedisServer server;
  auto pool = newEnginePool(server.address(), "", 0);
  RedisState state(pool, "n", noChecker());
  ASSERT_TRUE(state.addUser(1).ok());
  const uint64_t dials = pool->stats().dials;

  server.pause();
  base::Error timedOut;
  {
    EngineDeadline scope(std::chrono::steady_clock::now() + 200ms);
    timedOut = state.addUser(2);
  }
  EXPECT_EQ(timedOut.kind(), base::Error::Kind::Deadline);
  EXPECT_THAT(timedOut.text(), HasSubstr("outcome unknown"));
  EXPECT_EQ(pool->stats().dials, dials);  // not sent again on a new connection

  // Each later call fails within its deadline; by the third failure in a
  // row the breaker is open and answers without trying.
  ASSERT_TRUE(eventually([&] {
    EngineDeadline scope(std::chrono::steady_clock::now() + 200ms);
    base::Error e = state.addUser(3);
    EXPECT_TRUE(e.kind() == base::Error::Kind::Deadline ||
                e.kind() == base::Error::Kind::Disconnected)
        << e.text();
    return pool->stats().breakerOpen;
  }));
  // Between probes (one per back-off) calls are refused without a try.
  base::Error refused;
  ASSERT_TRUE(eventually([&] {
    EngineDeadline scope(std::chrono::steady_clock::now() + 200ms);
    refused = state.addUser(4);
    return refused.text().find("circuit breaker") != std::string::npos;
  }));
  EXPECT_EQ(refused.kind(), base::Error::Kind::Disconnected);
  EXPECT_FALSE(state.up());

  server.resume();
  ASSERT_TRUE(eventually([&] { return state.addUser(5).ok(); }));
  EXPECT_FALSE(pool->stats().breakerOpen);
  EXPECT_TRUE(state.up());
  // The call that timed out did land after all: its outcome was unknown.
  EXPECT_TRUE(eventually([&] {
    return server.admin().integer({"SISMEMBER", "n:online", "2"}) == 1;
  }));
}

// A primary that cannot reach its replicas (NOREPLICAS) is left: the call
// is tried once more on a new connection, which asks again for the primary.
TEST(RedisEngine, NoReplicasMakesTheEngineLookForThePrimaryAgain) {
  RedisServer server("", {"--min-replicas-to-write", "1"});
  auto pool = newEnginePool(server.address(), "", 0);
  RedisState state(pool, "n", noChecker());
  base::Error err = state.addUser(1);
  EXPECT_EQ(err.kind(), base::Error::Kind::Disconnected);
  EXPECT_THAT(err.text(), HasSubstr("NOREPLICAS"));
  EXPECT_EQ(pool->stats().dials, 2u);
  EXPECT_EQ(pool->stats().idle, 0u);
}

// Reads alone go on on a replica (a demoted primary); the checker's write
// does not, so even an instance that gets only reads looks for the primary
// again within a check period.
TEST(RedisEngine, CheckNoticesAServerThatIsNoPrimary) {
  RedisServer primary;
  RedisServer replica("", {"--replicaof", "127.0.0.1", std::to_string(primary.port())});
  auto pool = newEnginePool(replica.address(), "", 0);
  RedisState state(pool, "n", noChecker());
  EXPECT_TRUE(state.plan(kAllUsers, false).error.ok());
  const uint64_t dials = pool->stats().dials;
  base::Error err = state.check();
  EXPECT_EQ(err.kind(), base::Error::Kind::Disconnected);
  EXPECT_THAT(err.text(), HasSubstr("READONLY"));
  EXPECT_EQ(pool->stats().dials, dials + 1);  // tried again on a new connection
}

// The online and subscriber gauges are left out while Redis cannot answer,
// and notification_engine_up reads 0; back, they read again. The engine's
// pool counts the commands the gauges send.
TEST(RedisEngine, GaugesShowAnOutageAsUnknown) {
  RedisServer server;
  metrics::Registry figures;
  auto state = std::make_shared<RedisState>(
      newEnginePool(server.address(), "", 0, "", "", redis::RedisFigures(figures)), "n",
      noChecker());
  addEngineGauges(figures, engineReadings(state));
  ASSERT_TRUE(state->addUser(9).ok());
  std::string text = figures.prometheus();
  EXPECT_THAT(text, HasSubstr("notification_engine_up 1\n"));
  EXPECT_THAT(text, HasSubstr("notification_online_users 1\n"));
  EXPECT_THAT(text, HasSubstr("notification_subscribers 0\n"));
  // The counts read above sent their commands, counted by the time of the
  // next reading.
  EXPECT_THAT(figures.prometheus(),
              HasSubstr("notification_redis_commands_total{command=\"SCARD\",outcome=\"ok\"}"));

  server.stop();
  text = figures.prometheus();
  EXPECT_THAT(text, HasSubstr("notification_engine_up 0\n"));
  // Neither gauge's series nor its help (other series may begin alike).
  EXPECT_THAT(text, Not(HasSubstr("notification_online_users ")));
  EXPECT_THAT(text, Not(HasSubstr("notification_subscribers ")));

  server.start();
  ASSERT_TRUE(eventually([&] {
    return figures.prometheus().find("notification_engine_up 1\n") != std::string::npos;
  }));
}

// Each instance keeps the subscriber list and reads it again only when its
// version changed: a subscription or a removal through another instance.
TEST(RedisEngine, CachedSubscriberListFollowsOtherInstances) {
  RedisServer server;
  auto admin = server.admin();
  RedisState a(newEnginePool(server.address(), "", 0), "n", noChecker());
  RedisState b(newEnginePool(server.address(), "", 0), "n", noChecker());
  ASSERT_TRUE(a.subscribe("x", kMax).ok());
  EXPECT_THAT(names(b.plan(kAllUsers, false)), ElementsAre("x"));

  admin.run({"CONFIG", "RESETSTAT"});
  EXPECT_THAT(names(b.plan(kAllUsers, false)), ElementsAre("x"));
  EXPECT_FALSE(admin.ran("zrange"));  // the cached list

  ASSERT_TRUE(a.subscribe("y", kMax).ok());
  EXPECT_THAT(names(b.plan(kAllUsers, false)), ElementsAre("x", "y"));
  EXPECT_TRUE(admin.ran("zrange"));

  const PushPlan seen = a.plan(kAllUsers, false);
  ASSERT_TRUE(a.removeSubscriptions({seen.subscribers[0]}).ok());
  EXPECT_THAT(names(b.plan(kAllUsers, false)), ElementsAre("y"));
}

// Three instances over one Redis; A alone cannot reach S and U. A keeps them
// while B (recording through its next plan) and C (idle, recording through
// its check) deliver to them, and drops them once nobody has since A's
// pushes began to fail again; "gone", which nobody reaches, goes at once.
TEST(RedisEngine, ACutOffInstanceKeepsSubscribersThatOthersReach) {
  RedisServer server;
  nftest::CapturedLog log;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RedisEngineOptions options = noChecker();
  options.clock = [&] { return now; };
  options.stampClockMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  };
  struct Instance {
    std::shared_ptr<testing::FakeOutbound> out = std::make_shared<testing::FakeOutbound>();
    std::shared_ptr<RedisState> state;
    std::unique_ptr<NotificationManager> mgr;
    std::vector<std::string> dropped;
  };
  std::array<Instance, 3> in;
  for (Instance& i : in) {
    i.state = std::make_shared<RedisState>(newEnginePool(server.address(), "", 0), "n", options);
    i.mgr = newManager(i.out, i.state);
    i.mgr->setRules({.dropAfter = 10s, .now = [&] { return now; }});
    i.mgr->onDrop([&i](const std::string& name) { i.dropped.push_back(name); });
    i.out->fail("gone", PushOutcome::Failed);
  }
  Instance &a = in[0], &b = in[1], &c = in[2];
  for (const char* name : {"S", "U", "gone"}) ASSERT_TRUE(a.mgr->subscribe(name).ok());
  a.out->fail("S", PushOutcome::Failed);
  a.out->fail("U", PushOutcome::Failed);
  // B's and C's own faults: neither for nor against.
  b.out->fail("U", PushOutcome::NotTried);
  c.out->fail("S", PushOutcome::NotTried);

  a.mgr->sendNotification(1, "a0");  // A's failures begin
  now += 1s;
  b.mgr->sendNotification(1, "b1");  // B reaches S
  c.mgr->sendNotification(1, "c1");  // C reaches U
  now += 1s;
  b.mgr->sendNotification(1, "b2");    // its plan writes B's delivery
  ASSERT_TRUE(c.state->check().ok());  // C is idle: its check writes it
  now += 8s;
  a.mgr->sendNotification(1, "a10");
  EXPECT_THAT(a.mgr->subscribers(), ElementsAre("S", "U"));
  EXPECT_THAT(a.dropped, ElementsAre("gone"));
  EXPECT_EQ(count(log.text(), "kept: pushes from this instance failed for 10000 ms"), 2u)
      << log.text();

  // Nobody reaches them any more (B's and C's own failures just began).
  b.out->fail("S", PushOutcome::Failed);
  c.out->fail("U", PushOutcome::Failed);
  now += 1s;
  b.mgr->sendNotification(1, "b11");
  c.mgr->sendNotification(1, "c11");
  now += 9s;
  a.mgr->sendNotification(1, "a20");
  EXPECT_THAT(a.mgr->subscribers(), IsEmpty());
  EXPECT_THAT(a.dropped, ElementsAre("gone", "S", "U"));
  EXPECT_THAT(b.dropped, IsEmpty());
  EXPECT_THAT(c.dropped, IsEmpty());
  // The stamps left with their names.
  redis::ReplyPtr stamps = server.admin().run({"HLEN", "n:subdelivered"});
  ASSERT_TRUE(stamps);
  EXPECT_EQ(stamps->integer, 0);
}

// At start the engine warns once when Redis may evict its keys or keeps
// nothing on disk.
TEST(RedisEngine, WarnsAboutEvictionAndNoPersistence) {
  RedisServer server("", {"--maxmemory", "100mb", "--maxmemory-policy", "allkeys-lru"});
  nftest::CapturedLog log;
  RedisEngineOptions quick;
  quick.checkEvery = 20ms;
  RedisState state(newEnginePool(server.address(), "", 0), "n", quick);
  ASSERT_TRUE(
      eventually([&] { return log.text().find("redis persists nothing") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return state.check().ok(); }));
  const std::string text = log.text();
  EXPECT_EQ(count(text, "redis may evict the engine's keys"), 1u) << text;
  EXPECT_EQ(count(text, "redis persists nothing"), 1u) << text;
}

}  // namespace
}  // namespace notification::handler
