// Three service instances with the Redis engine, the development registry
// and a redis-server, all inside a private network namespace: whichever
// instance a call reaches, the answer is the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "child_process.h"
#include "eventually.h"
#include "http_get.h"
#include "redis/redis_server.h"
#include "rpc/client/discovery.h"
#include "rpc/client/service_client.h"
#include "rpc/codec/payload.h"
#include "servers/micros/notification/proto/records.h"

namespace {

using namespace std::chrono_literals;
using notification::proto::Request;
using notification::proto::Request_AddNotification;
using notification::proto::Response;
using redis::testing::RedisServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kRegistry = "http://127.0.0.1:8500";
const std::string kHostIp = getenv("TEST_HOST_IP") ? getenv("TEST_HOST_IP") : "198.51.100.7";

std::filesystem::path makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nfengine.XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// The ports of the registered instances of `service`.
std::vector<int> instancePorts(const std::string& service) {
  std::vector<int> ports;
  HttpReply r = httpGet(kRegistry + "/v1/kv/korvalen/" + service + "/?keys");
  if (r.status != 200) return ports;
  for (const auto& k : nlohmann::json::parse(r.body, nullptr, false)) {
    if (!k.is_string()) continue;
    std::string key = k.get<std::string>();
    ports.push_back(std::stoi(key.substr(key.rfind(':') + 1)));
  }
  return ports;
}

struct Cluster {
  std::filesystem::path root = makeTempDir();
  RedisServer redis;
  std::unique_ptr<ChildProcess> registry;
  std::vector<std::unique_ptr<ChildProcess>> instances;
  std::vector<std::shared_ptr<rpc::client::ServiceClient>> clients;  // one per instance

  // `channelUrl` empty: the cluster's own redis-server.
  explicit Cluster(int count, std::string channelUrl = "") {
    if (channelUrl.empty()) channelUrl = redis.address();
    std::filesystem::create_directories(root / "registry");
    registry = std::make_unique<ChildProcess>(
        NF_DEVREGISTRY_BIN, std::vector<std::string>{"--addr", "127.0.0.1", "--port", "8500"},
        root / "registry");
    EXPECT_TRUE(eventually([] { return httpGet(kRegistry + "/v1/status/leader").status == 200; }));
    for (int i = 0; i < count; ++i) {
      auto dir = root / ("instance" + std::to_string(i));
      std::filesystem::create_directories(dir / "serviceconf");
      std::ofstream(dir / "serviceconf/notification.json")
          << R"({"LogLevel":"release","FileLevel":"release","Engine":"redis","ChannelUrl":")"
          << channelUrl << "\"}";
      instances.push_back(
          std::make_unique<ChildProcess>(NF_NOTIFICATION_BIN, std::vector<std::string>{}, dir));
      // One at a time, so that each instance's port is known.
      const size_t want = instances.size();
      EXPECT_TRUE(eventually([&] { return instancePorts("notification").size() == want; }))
          << instances.back()->out() << instances.back()->err();
    }
    std::vector<int> ports = instancePorts("notification");
    for (int port : ports) {
      clients.push_back(
          rpc::client::ServiceClient::create("notification",
                                             std::make_shared<rpc::client::FixedDiscovery>(
                                                 "tcp@" + kHostIp + ":" + std::to_string(port), ""),
                                             {}));
    }
    // The registry entry is written just before the instance listens.
    for (size_t i = 0; i < clients.size(); ++i) {
      EXPECT_TRUE(eventually([&] {
        Response r;
        return call(i, "SayHello", Request{"ready", 0}, r).ok();
      }));
    }
  }
  ~Cluster() {
    for (auto& c : clients) c->close();
    instances.clear();
    registry.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  template <class Req>
  base::Error call(size_t instance, const char* method, const Req& req, Response& reply) {
    reply = {};
    return clients.at(instance)->call(rpc::client::CallContext::withTimeout(10s), method,
                                      rpc::Payload::of(req), rpc::Payload::of(reply));
  }
  // The subscriber list as Redis holds it.
  std::vector<std::string> subscribers() {
    std::vector<std::string> names;
    redis::ReplyPtr r = redis.admin().run({"ZRANGE", "notification:subscribers", "0", "-1"});
    for (size_t i = 0; r && i < r->elements; ++i) names.emplace_back(r->element[i]->str);
    return names;
  }
  base::Error addUser(size_t i, int64_t user) {
    Response r;
    return call(i, "AddUser", Request{"", user}, r);
  }
  // RetCode, or -1 for an error reply.
  int64_t post(size_t i, int64_t user, const std::string& data, base::Error* err = nullptr) {
    Response r;
    base::Error e = call(i, "AddNotification", Request_AddNotification{user, 3, data}, r);
    if (err) *err = e;
    return e ? -1 : r.RetCode;
  }
};

// The subscriber's notifications, in the order it printed them.
std::vector<std::string> received(const ChildProcess& subscriber) {
  std::vector<std::string> out;
  std::istringstream lines(subscriber.out());
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("data=");
    if (line.find("notification user=") != std::string::npos && at != std::string::npos) {
      out.push_back(line.substr(at + 5));
    }
  }
  return out;
}

TEST(RedisEngineCluster, EveryInstanceAnswersFromOneState) {
  Cluster cluster(3);
  ASSERT_EQ(cluster.clients.size(), 3u);

  // A user added through one instance is online for the others.
  ASSERT_TRUE(cluster.addUser(0, 42).ok());
  EXPECT_EQ(cluster.post(1, 42, "probe"), 1);
  EXPECT_EQ(cluster.post(2, 7, "offline"), 0);

  // A subscriber that subscribed through instance 0 gets everything posted
  // through any instance, once each, in the order posted.
  std::filesystem::path subDir = cluster.root / "subscriber";
  std::filesystem::create_directories(subDir);
  const std::string notifyAddr =
      "tcp@" + kHostIp + ":" + std::to_string(instancePorts("notification").at(0));
  ChildProcess subscriber(
      NF_SUBSCRIBER_BIN,
      {"--name", "gamesrv", "--registry", "127.0.0.1:8500", "--notify-addr", notifyAddr}, subDir);
  ASSERT_TRUE(eventually([&] {
    return subscriber.out().find("subscribed gamesrv") != std::string::npos;
  })) << subscriber.out()
      << subscriber.err();
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    const std::string data = "m" + std::to_string(i);
    ASSERT_EQ(cluster.post(i % 3, i % 2 ? 42 : -1, data), 1) << i;
    want.push_back(R"({"Id":3,"Data":")" + data + "\"}");
  }
  ASSERT_TRUE(eventually([&] { return received(subscriber).size() >= want.size(); }));
  EXPECT_EQ(received(subscriber), want);

  // A subscriber whose push fails through one instance is gone for all.
  Response r;
  ASSERT_TRUE(cluster.call(2, "Subscribe", Request{"ghost", 0}, r).ok());
  EXPECT_THAT(cluster.subscribers(), ElementsAre("gamesrv", "ghost"));
  ASSERT_EQ(cluster.post(1, -1, "last"), 1);
  EXPECT_THAT(cluster.subscribers(), ElementsAre("gamesrv"));

  // Removed through one instance, offline for all.
  ASSERT_TRUE(cluster.call(2, "RemoveUser", Request{"", 42}, r).ok());
  EXPECT_EQ(cluster.post(0, 42, "gone"), 0);
  subscriber.stop();
}

TEST(RedisEngineCluster, RedisOutageGivesErrorRepliesUntilItIsBack) {
  Cluster cluster(2);
  ASSERT_EQ(cluster.clients.size(), 2u);
  ASSERT_TRUE(cluster.addUser(0, 1).ok());

  cluster.redis.stop();
  base::Error err = cluster.addUser(1, 2);
  EXPECT_FALSE(err.ok());
  EXPECT_THAT(err.text(), HasSubstr("redis"));
  EXPECT_EQ(cluster.post(0, -1, "lost", &err), -1);
  EXPECT_THAT(err.text(), HasSubstr("redis"));
  Response r;
  EXPECT_FALSE(cluster.call(1, "Subscribe", Request{"gamesrv", 0}, r).ok());
  // SayHello needs no Redis.
  ASSERT_TRUE(cluster.call(1, "SayHello", Request{"probe", 0}, r).ok());
  EXPECT_EQ(r.Data, "Hello from notification:probe");

  // Back (empty, it saved nothing): calls succeed without a restart.
  cluster.redis.start();
  EXPECT_TRUE(eventually([&] { return cluster.addUser(1, 2).ok(); }));
  EXPECT_EQ(cluster.post(0, 2, "back"), 1);
  // Each instance logged the outage once, whatever the number of calls.
  for (int round = 0; round < 3; ++round) cluster.addUser(0, 3);
  for (auto& instance : cluster.instances) {
    const std::string out = instance->out();
    size_t n = 0;
    for (size_t at = out.find("redis unreachable"); at != std::string::npos;
         at = out.find("redis unreachable", at + 1)) {
      ++n;
    }
    EXPECT_LE(n, 1u) << out;
    EXPECT_THAT(out, ::testing::Not(HasSubstr("redis.Dial failed")));
  }
}

// Instances that reach Redis through a Sentinel follow the primary across a
// failover, and what was written before it is still there.
TEST(RedisEngineCluster, SentinelFailoverKeepsTheState) {
  RedisServer primary;
  RedisServer replica("", {"--replicaof", "127.0.0.1", std::to_string(primary.port())});
  redis::testing::RedisSentinel sentinel("main", primary.port());
  ASSERT_TRUE(eventually([&] {
    redis::ReplyPtr r = sentinel.admin().run({"SENTINEL", "replicas", "main"});
    return r && r->type == REDIS_REPLY_ARRAY && r->elements == 1;
  }));
  Cluster cluster(2, "sentinel://" + sentinel.address() + "/main");
  ASSERT_EQ(cluster.clients.size(), 2u);
  base::Error added = cluster.addUser(0, 42);
  ASSERT_TRUE(added.ok()) << added.text();
  Response r;
  ASSERT_TRUE(cluster.call(1, "Subscribe", Request{"gamesrv", 0}, r).ok());
  // The engine does not wait for replicas; the test does, so that the
  // failover has nothing to lose. A new replica gets its first copy about
  // 5 s after it connects (the primary waits for more replicas first), so
  // one WAIT of 5 s was a race; this waits for the acknowledgement itself.
  ASSERT_TRUE(eventually([&] { return primary.admin().integer({"WAIT", "1", "1000"}) == 1; }));

  ASSERT_TRUE(eventually([&] {
    return sentinel.admin().text({"SENTINEL", "FAILOVER", "main"}) == "OK";
  }));
  auto role = [](RedisServer& server) {
    redis::ReplyPtr reply = server.admin().run({"ROLE"});
    return reply && reply->elements > 0 ? std::string(reply->element[0]->str) : std::string();
  };
  ASSERT_TRUE(eventually([&] { return role(replica) == "master" && role(primary) == "slave"; }));

  // The new primary holds the state from before.
  EXPECT_EQ(replica.admin().integer({"SISMEMBER", "notification:online", "42"}), 1);
  EXPECT_EQ(replica.admin().integer({"ZCARD", "notification:subscribers"}), 1);
  // Both instances answer from it: 42 is online through either, and a user
  // added now lands there.
  EXPECT_TRUE(eventually([&] { return cluster.addUser(1, 43).ok(); }));
  EXPECT_TRUE(eventually([&] { return cluster.post(0, 42, "after") == 1; }));
  EXPECT_EQ(cluster.post(1, 43, "after"), 1);
  EXPECT_EQ(replica.admin().integer({"SISMEMBER", "notification:online", "43"}), 1);
}

TEST(RedisEngineCluster, BadEngineSettingsEndTheProcessWithStatusOne) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {R"({"Engine": "disk"})", R"(err:Engine must be "memory" or "redis", got "disk")"},
      {R"({"Engine": "redis", "ChannelUrl": ""})",
       R"(err:Engine "redis" needs ChannelUrl, the Redis address)"},
  };
  for (const Case& c : cases) {
    std::filesystem::path dir = makeTempDir();
    std::filesystem::create_directories(dir / "serviceconf");
    std::ofstream(dir / "serviceconf/notification.json") << c.file;
    {
      ChildProcess service(NF_NOTIFICATION_BIN, {}, dir);
      EXPECT_EQ(service.waitExit(10s), std::optional<int>(1)) << c.file;
      EXPECT_THAT(service.err(), HasSubstr(std::string("Unmarshal config failed "
                                                       "serviceconf/notification.json ") +
                                           c.message + "\n"));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
