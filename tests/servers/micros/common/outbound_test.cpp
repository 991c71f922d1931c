// The outbound calls end to end: a development registry on the address the
// calls look services up at, and test servers registered in it. Runs in a
// private network namespace, where that address is free.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log_capture.h"
#include "registry/discovery/dev_registry.h"
#include "registry/store/registry_store.h"
#include "rpc/client/test_server.h"
#include "servers/micros/common/client_pool.h"
#include "servers/micros/notification/handler/manager.h"
#include "servers/micros/notification/subscribe/client/client.h"
#include "servers/micros/notification/subscribe/client/records.h"
#include "servers/micros/userservices/proto/client.h"
#include "servers/micros/userservices/proto/records.h"

namespace {

using namespace rpc::client::testing;

// One registry for the whole binary, on the registry port of the built-in
// address.
DevRegistry& devRegistry() {
  static DevRegistry* registry = new DevRegistry(8500);
  return *registry;
}

registry::DirectoryOptions shortWatch() {
  registry::DirectoryOptions options;
  options.blockingWait = std::chrono::milliseconds(100);
  return options;
}

struct OutboundTest : ::testing::Test {
  void SetUp() override {
    auto made = registry::RegistryStore::create({devRegistry().address()}, {});
    ASSERT_TRUE(made.ok()) << made.error().text();
    store = std::move(*made);
    log = std::make_unique<nftest::CapturedLog>();
  }
  void TearDown() override { log.reset(); }
  void announce(const std::string& service, const TestServer& server) {
    ASSERT_FALSE(store->put("korvalen/" + service + "/" + server.address(), "", {}));
  }
  bool logged(std::string_view text) const { return log->has(text); }

  // The client of `name` that the pool holds now.
  std::shared_ptr<rpc::client::ServiceClient> pooled(const std::string& name) {
    return pool.getClient(name, devRegistry().address());
  }

  std::unique_ptr<registry::RegistryStore> store;
  std::unique_ptr<nftest::CapturedLog> log;
  // A short watch read, so that the directory a test leaves ends at once.
  common::DiscoveryPool discoveries{shortWatch()};
  common::ClientPool pool{discoveries};
  std::shared_ptr<subscribe_client::RpcOutbound> outbound =
      std::make_shared<subscribe_client::RpcOutbound>(pool, devRegistry().address());
};

void answer(const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
  c->reply(r, subscribe_client::Reply{"ok", 1});
}

TEST_F(OutboundTest, PushReachesTheRegisteredSubscriberWithItsDeadline) {
  TestServer server(answer);
  announce("pushsub", server);
  EXPECT_TRUE(outbound->OnNotification("pushsub", 7, R"({"kind":1})"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].servicePath(), "pushsub");
  EXPECT_EQ(requests[0].method(), "OnNotification");
  subscribe_client::Request got;
  ASSERT_FALSE(rpc::CodecTable::find(rpc::CodecTable::kMsgPack)
                   ->decode(requests[0].payload(), rpc::Payload::of(got)));
  EXPECT_EQ(got.UserId, 7);
  EXPECT_EQ(got.Data, R"({"kind":1})");
  int left = std::stoi(std::string(requests[0].metadataValue("__ServerTimeout")));
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 10000);

  outbound->setPushTimeout(std::chrono::milliseconds(0));
  EXPECT_TRUE(outbound->OnNotification("pushsub", 8, "x"));
  EXPECT_EQ(server.requests().at(1).metadataValue("__ServerTimeout"), "");

  // A timeout too long for the clock to add is as good as none.
  outbound->setPushTimeout(std::chrono::milliseconds(9'300'000'000'000));
  EXPECT_TRUE(outbound->OnNotification("pushsub", 9, "x"));
  EXPECT_FALSE(logged("OnNotification failed"));
}

TEST_F(OutboundTest, PushThatRunsOutOfTimeFailsAndDropsTheClient) {
  TestServer server(nullptr);  // takes the push and never answers
  announce("slowsub", server);
  outbound->setPushTimeout(std::chrono::milliseconds(100));
  auto before = pooled("slowsub");
  EXPECT_FALSE(outbound->OnNotification("slowsub", 1, "x"));
  EXPECT_TRUE(logged("OnNotification failed to call: context deadline exceeded"));
  EXPECT_NE(pooled("slowsub"), before);
}

TEST_F(OutboundTest, PushToAnUnknownSubscriberFindsNoServer) {
  EXPECT_FALSE(outbound->OnNotification("nobody", 1, "x"));
  EXPECT_TRUE(logged("OnNotification failed to call: can not found any server"));
}

// A handler for `n` servers that answers only once each of them holds a
// push: pushes made one after another would each wait out the deadline.
TestServer::Handler meeting(size_t n) {
  struct Rendezvous {
    std::mutex m;
    std::vector<std::pair<std::shared_ptr<TestConn>, RpcMessage>> held;
  };
  auto meet = std::make_shared<Rendezvous>();
  return [meet, n](const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
    std::lock_guard lock(meet->m);
    meet->held.emplace_back(c, r);
    if (meet->held.size() < n) return;
    for (auto& [conn, request] : meet->held) answer(conn, request);
    meet->held.clear();
  };
}

TEST_F(OutboundTest, PushPassReachesEverySubscriberAtOnceAndReportsEachOutcome) {
  constexpr size_t kMeeting = 3;
  auto handler = meeting(kMeeting);
  std::vector<std::unique_ptr<TestServer>> servers;
  std::vector<std::string> addrs;
  for (size_t i = 0; i < kMeeting; ++i) {
    servers.push_back(std::make_unique<TestServer>(handler));
    addrs.push_back("meet" + std::to_string(i));
    announce(addrs.back(), *servers.back());
  }
  TestServer silent(nullptr);
  announce("silentsub", silent);
  // Order of the outcomes follows the list, whatever the order of answers.
  addrs.insert(addrs.begin() + 1, "silentsub");
  addrs.insert(addrs.begin() + 3, "nobody");

  outbound->setPushTimeout(std::chrono::milliseconds(3000));
  auto silentBefore = pooled("silentsub");
  auto delivered = outbound->OnNotificationAll(addrs, 5, "x");
  EXPECT_EQ(delivered, (std::vector<bool>{true, false, true, false, true}));
  // The same pass telling whose fault each failure was: the silent one ran
  // out of time (its own), the registry lists nobody under "nobody".
  using notification::handler::PushOutcome;
  EXPECT_EQ(
      outbound->pushAll(addrs, 5, "x"),
      (std::vector<PushOutcome>{PushOutcome::Delivered, PushOutcome::Failed, PushOutcome::Delivered,
                                PushOutcome::Unlisted, PushOutcome::Delivered}));
  for (auto& server : servers) {
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method(), "OnNotification");
  }
  EXPECT_TRUE(logged("OnNotification failed to call: context deadline exceeded"));
  EXPECT_TRUE(logged("OnNotification failed to call: can not found any server"));
  EXPECT_NE(pooled("silentsub"), silentBefore);
}

// The manager's pass over the RPC calls: its pushes start at once (each
// subscriber answers only when all hold one), a silent subscriber fails at
// the push timeout (its client dropped, the subscriber kept after one
// failure) and one the registry does not list is dropped.
TEST_F(OutboundTest, ManagerPassStartsEveryPushAndGivesUpOnASilentOneAtTheTimeout) {
  constexpr size_t kMeeting = 3;
  auto handler = meeting(kMeeting);
  std::vector<std::unique_ptr<TestServer>> servers;
  auto mgr = notification::handler::newManager(outbound);
  for (size_t i = 0; i < kMeeting; ++i) {
    servers.push_back(std::make_unique<TestServer>(handler));
    announce("passsub" + std::to_string(i), *servers.back());
    ASSERT_TRUE(mgr->subscribe("passsub" + std::to_string(i)).ok());
    if (i == 0) {
      ASSERT_TRUE(mgr->subscribe("passsilent").ok());
      ASSERT_TRUE(mgr->subscribe("passnobody").ok());
    }
  }
  TestServer silent(nullptr);
  announce("passsilent", silent);
  outbound->setPushTimeout(std::chrono::milliseconds(300));
  auto silentBefore = pooled("passsilent");

  EXPECT_FALSE(mgr->sendNotification(5, "x"));
  for (auto& server : servers) EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(mgr->subscribers(),
            (std::vector<std::string>{"passsub0", "passsilent", "passsub1", "passsub2"}));
  EXPECT_TRUE(logged("OnNotification failed to call: context deadline exceeded"));
  EXPECT_NE(pooled("passsilent"), silentBefore);
}

// The data of every push a test server took, in the order it took them.
std::vector<std::string> pushedData(const TestServer& server) {
  std::vector<std::string> data;
  for (const RpcMessage& r : server.requests()) {
    subscribe_client::Request got;
    EXPECT_FALSE(rpc::CodecTable::find(rpc::CodecTable::kMsgPack)
                     ->decode(r.payload(), rpc::Payload::of(got)));
    data.push_back(got.Data);
  }
  return data;
}

// Overlapping passes over the RPC calls: a push whose turn comes when the
// previous one is answered starts on the client's event loop, and one that
// finds its subscriber's connection broken (the first connection of
// "ordbreak" closes on its third push) dials anew from the posting thread.
// Both subscribers take every notification in the same order, which keeps
// each poster's own.
TEST_F(OutboundTest, OverlappingPassesKeepOneOrderAcrossABrokenConnection) {
  TestServer steady(answer);
  auto seen = std::make_shared<std::atomic<int>>(0);
  TestServer breaking([seen](const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
    if (c->id() == 0 && ++*seen == 3) return c->close();
    answer(c, r);
  });
  announce("ordsteady", steady);
  announce("ordbreak", breaking);
  auto mgr = notification::handler::newManager(outbound);
  ASSERT_TRUE(mgr->subscribe("ordsteady").ok());
  ASSERT_TRUE(mgr->subscribe("ordbreak").ok());

  constexpr int kPosters = 4;
  constexpr int kPosts = 10;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPosts; ++i) {
        mgr->sendNotification(1, std::to_string(p) + "-" + std::to_string(10 + i));
      }
    });
  }
  for (auto& t : posters) t.join();

  std::vector<std::string> got = pushedData(steady);
  ASSERT_EQ(got.size(), size_t{kPosters * kPosts});
  EXPECT_EQ(pushedData(breaking), got);
  std::vector<std::string> last(kPosters);
  for (const std::string& data : got) {
    int poster = data[0] - '0';
    EXPECT_LT(last[poster], data);
    last[poster] = data;
  }
  EXPECT_EQ(breaking.connections(), 2);
  EXPECT_EQ(steady.connections(), 1);
  EXPECT_EQ(mgr->subscribers(), (std::vector<std::string>{"ordsteady", "ordbreak"}));
}

TEST_F(OutboundTest, UpdateUserInfoSendsAOneWayRequestWithOnlyTheUserId) {
  TestServer server(nullptr);  // the user service never answers it
  announce("userservices", server);
  outbound->UpdateUserInfo(42);
  ASSERT_TRUE(server.waitRequests(1));
  auto r = server.requests()[0];
  EXPECT_TRUE(r.isOneway());
  EXPECT_EQ(r.servicePath(), "userservices");
  EXPECT_EQ(r.method(), "UpdateUserInfo");
  userservices::proto::Request got;
  got.Point = -1;
  got.UserIds = std::vector<int64_t>{1};
  ASSERT_FALSE(
      rpc::CodecTable::find(rpc::CodecTable::kMsgPack)->decode(r.payload(), rpc::Payload::of(got)));
  EXPECT_EQ(got.UserId, 42);
  EXPECT_EQ(got.Point, 0);
  EXPECT_FALSE(got.UserIds.has_value());
  EXPECT_FALSE(logged("userservices failed to call"));
}

}  // namespace
