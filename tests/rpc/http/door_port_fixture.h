// A server whose one loopback port opens every door to the door service,
// served on its own thread from startServing() to the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "door_service.h"
#include "rpc/http/port_sharing.h"
#include "rpc/server/rpc_server.h"

namespace httptest {

class DoorPortFixture : public ::testing::Test {
 protected:
  explicit DoorPortFixture(rpc::ServerOptions options = {}) : server(std::move(options)) {}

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

  void TearDown() override {
    if (!serving.joinable()) return;
    server.close();
    serving.join();
  }

  DoorService service;
  rpc::RpcServer server;
  unsigned short port = 0;
  std::thread serving;
};

}  // namespace httptest
