// Two notification services in one process, each built from its own
// objects as start-up builds them (client pool, outbound pushes, notifier,
// server on a 127.0.0.1 port of its own), with no registry: each pool finds
// the subscriber "gate" at a test server of its own. What one service holds
// must never show in the other.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "metrics/registry.h"
#include "rpc/client/discovery.h"
#include "rpc/client/service_client.h"
#include "rpc/client/test_server.h"
#include "rpc/server/server_figures.h"
#include "servers/micros/common/client_pool.h"
#include "servers/micros/common/service.h"
#include "servers/micros/notification/handler/manager.h"
#include "servers/micros/notification/handler/notification_figures.h"
#include "servers/micros/notification/handler/rpc_methods.h"
#include "servers/micros/notification/proto/records.h"
#include "servers/micros/notification/subscribe/client/client.h"

namespace {

using namespace rpc::client::testing;
using notification::handler::kAllUsers;
using notification::proto::Request;
using notification::proto::Request_AddNotification;
using notification::proto::Response;

void answer(const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
  c->reply(r, subscribe_client::Reply{"ok", 1});
}

// Binary calls of `method` that a service's figures counted as ok.
uint64_t okCalls(const metrics::Registry& figures, std::string_view method) {
  const nlohmann::ordered_json all = figures.json();
  for (const auto& c : all["calls"]) {
    if (c["door"] == "binary" && c["method"] == method) return c["ok"].get<uint64_t>();
  }
  return 0;
}

// One service and the subscriber its pool knows as "gate".
struct NotificationService {
  NotificationService()
      : pool([this](const std::string& name,
                    const std::string&) -> std::shared_ptr<rpc::client::Discovery> {
          if (name != "gate") return nullptr;
          return std::make_shared<rpc::client::FixedDiscovery>(gate.address(), "");
        }) {
    common::RunSteps steps;
    steps.addRegistryPlugin = [](rpc::RpcServer&, const std::string&, const std::string&,
                                 const std::string&, int) {
      return std::make_unique<common::Registration>();  // registers nowhere
    };
    steps.serviceAddress = "127.0.0.1";
    steps.serverOptions.figures = serverFigures;
    const int port = closedPort();  // free now; run opens its listener
    server = common::run(notification::handler::kServiceName, methods, "", false, port, "", steps);
    client = rpc::client::ServiceClient::create(
        notification::handler::kServiceName,
        std::make_shared<rpc::client::FixedDiscovery>("tcp@127.0.0.1:" + std::to_string(port), ""),
        {});
  }
  ~NotificationService() { client->close(); }

  template <class Arg>
  Response call(std::string_view method, const Arg& arg) {
    Response reply;
    EXPECT_FALSE(client->call(rpc::client::CallContext::withTimeout(std::chrono::seconds(30)),
                              method, rpc::Payload::of(arg), rpc::Payload::of(reply)))
        << method;
    return reply;
  }
  int64_t post(int64_t userId, std::string data) {
    return call("AddNotification", Request_AddNotification{userId, 4, std::move(data)}).RetCode;
  }

  TestServer gate{answer};
  common::ClientPool pool;
  metrics::Registry figures;
  rpc::ServerFigures serverFigures{figures};
  std::shared_ptr<notification::handler::NotificationFigures> notificationFigures =
      std::make_shared<notification::handler::NotificationFigures>(figures);
  std::shared_ptr<subscribe_client::RpcOutbound> outbound =
      std::make_shared<subscribe_client::RpcOutbound>(
          pool, "", subscribe_client::kDefaultPushTimeout, notificationFigures);
  notification::handler::Notification notifier{
      notification::handler::newManager(outbound, nullptr, notificationFigures)};
  rpc::Service methods = notification::handler::describeService(notifier);
  std::shared_ptr<rpc::RpcServer> server;
  std::shared_ptr<rpc::client::ServiceClient> client;
};

TEST(TwoServices, ShareNoUsersSubscribersOrPushes) {
  NotificationService a;
  NotificationService b;
  ASSERT_NE(a.server, nullptr);
  ASSERT_NE(b.server, nullptr);

  // A user online in one is offline in the other.
  a.call("AddUser", Request{"", 7});
  EXPECT_EQ(a.post(7, "to a"), 1);
  EXPECT_EQ(b.post(7, "to b"), 0);
  EXPECT_EQ(a.notifier.mgr->onlineCount(), 1u);
  EXPECT_EQ(b.notifier.mgr->onlineCount(), 0u);

  // The same subscriber name in both: each service pushes only to its own.
  a.call("Subscribe", Request{"gate", 0});
  EXPECT_EQ(b.notifier.mgr->subscriberCount(), 0u);
  EXPECT_EQ(b.post(kAllUsers, "nobody listens to b"), 1);
  EXPECT_EQ(a.post(kAllUsers, "a's gate"), 1);
  b.call("Subscribe", Request{"gate", 0});
  EXPECT_EQ(b.post(kAllUsers, "b's gate"), 1);
  ASSERT_TRUE(a.gate.waitRequests(1));
  ASSERT_TRUE(b.gate.waitRequests(1));
  EXPECT_EQ(a.gate.requests().size(), 1u);
  EXPECT_EQ(b.gate.requests().size(), 1u);

  // Removing the user from one leaves the other as it was.
  b.call("AddUser", Request{"", 7});
  a.call("RemoveUser", Request{"", 7});
  EXPECT_EQ(a.post(7, "gone from a"), 0);
  EXPECT_EQ(b.post(7, "still in b"), 1);
  EXPECT_EQ(a.pool.size(), 1u);
  EXPECT_EQ(b.pool.size(), 1u);

  // Each counts its own posts.
  EXPECT_EQ(nlohmann::json(a.figures.json()["notifications"]),
            nlohmann::json({{"accepted", 2}, {"offline", 1}}));
  EXPECT_EQ(nlohmann::json(b.figures.json()["notifications"]),
            nlohmann::json({{"accepted", 3}, {"offline", 1}}));
  // And its own calls: what was called on one is not on the other's pages.
  struct Case {
    const char* method;
    uint64_t a, b;
  };
  for (const Case& c : {Case{"AddNotification", 3, 4}, Case{"RemoveUser", 1, 0},
                        Case{"AddUser", 1, 1}, Case{"Subscribe", 1, 1}}) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(okCalls(a.figures, c.method), c.a);
    EXPECT_EQ(okCalls(b.figures, c.method), c.b);
  }
}

}  // namespace
