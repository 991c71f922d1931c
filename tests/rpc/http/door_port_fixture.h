// A server whose one loopback port opens every door to the door service,
// served on its own thread from startServing() to the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "door_service.h"
#include "metrics/limits.h"
#include "metrics/registry.h"
#include "rpc/http/port_sharing.h"
#include "rpc/server/rpc_server.h"

namespace httptest {

class DoorPortFixture : public ::testing::Test {
 protected:
  // The server counts its figures in `registry`.
  explicit DoorPortFixture(rpc::ServerOptions options = {})
      : server(countedIn(std::move(options), registry)) {}

  // Registers the door service, shares the port among the doors, takes
  // `tls` (none by default) and serves.
  void startServing(rpc::PortTls tls = {}) {
    ASSERT_FALSE(server.registerService("notification", service.describe(), ""));
    rpc::http::enablePortSharing(server);
    server.setTls(std::move(tls));
    ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
    port = server.listeningAddress()->port();
    serving = std::thread([this] { (void)server.serve(); });
  }

  static rpc::ServerOptions countedIn(rpc::ServerOptions o, metrics::Registry& registry) {
    o.figures = rpc::ServerFigures(registry);
    return o;
  }

  void TearDown() override {
    if (!serving.joinable()) return;
    server.close();
    serving.join();
  }

  uint64_t hits(metrics::Site site, metrics::Limit limit) const {
    return server.figures().limitHits(site, limit);
  }

  DoorService service;
  metrics::Registry registry;  // before the server, which counts in it
  rpc::RpcServer server;
  unsigned short port = 0;
  std::thread serving;
};

}  // namespace httptest
