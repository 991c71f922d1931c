// The two engines behind the manager: the memory one, and the Redis one
// against a redis-server of the test's own (and a Sentinel for the failover).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "fake_outbound.h"
#include "log/log_capture.h"
#include "redis/redis_server.h"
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
  EXPECT_EQ(state->subscriberCount().n, 4u);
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
  EXPECT_EQ(state->subscribe("C", 2).kind(), rpc::Error::Kind::Overloaded);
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
  rpc::Error acknowledged = rpc::Error::failed("not yet");
  auto instanceA = newManager(
      std::make_shared<ResubscribeDuringPush>([&] { acknowledged = instanceB->subscribe("S"); }),
      state);
  ASSERT_TRUE(instanceA->subscribe("S").ok());
  EXPECT_TRUE(instanceA->sendNotification(1, "x").ok());
  ASSERT_TRUE(acknowledged.ok()) << acknowledged.text();
  EXPECT_THAT(instanceA->subscribers(), ElementsAre("S"));
  EXPECT_THAT(instanceB->subscribers(), ElementsAre("S"));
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
  EXPECT_EQ(state->onlineCount().n, 2u);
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

  // Every key the engine wrote starts with its prefix.
  auto admin = server.admin();
  redis::ReplyPtr keys = admin.run({"KEYS", "*"});
  ASSERT_TRUE(keys);
  for (size_t i = 0; i < keys->elements; ++i) {
    EXPECT_THAT(std::string(keys->element[i]->str), ::testing::StartsWith("deploy1:"));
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
  const std::vector<std::pair<const char*, std::function<rpc::Error()>>> calls = {
      {"AddUser", [&] { return mgr->onUserEnter(2); }},
      {"RemoveUser", [&] { return mgr->onUserExit(1); }},
      {"Subscribe", [&] { return mgr->subscribe("gate"); }},
      {"AddNotification", [&] { return mgr->post(1, 3, "x").error; }},
      {"AddNotification -1", [&] { return mgr->post(kAllUsers, 3, "x").error; }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, call] : calls) {
      rpc::Error err = call();
      EXPECT_EQ(err.kind(), rpc::Error::Kind::Disconnected) << name;
      EXPECT_THAT(err.text(), HasSubstr("redis")) << name;
    }
  }
  EXPECT_FALSE(mgr->post(kAllUsers, 3, "x").accepted);
  EXPECT_THAT(out->calls(), IsEmpty());

  server.start();  // empty again: nothing is saved
  EXPECT_TRUE(mgr->onUserEnter(2).ok());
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
  auto mgr = newManager(
      out, std::make_shared<RedisState>(
               // The first Sentinel named does not answer; the engine asks the next.
               newEnginePool(
                   "sentinel://127.0.0.1:" + std::to_string(redis::testing::freeLoopbackPort()) +
                       "," + sentinel.address() + "/main",
                   "", 0),
               "notification"));
  ASSERT_TRUE(mgr->onUserEnter(42).ok());
  ASSERT_TRUE(mgr->subscribe("gate").ok());
  // What the test writes before the failover has reached the replica.
  EXPECT_EQ(primary.admin().integer({"WAIT", "1", "5000"}), 1);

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
}

}  // namespace
}  // namespace notification::handler
