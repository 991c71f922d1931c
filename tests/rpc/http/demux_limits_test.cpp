// The service port's limits as the port demultiplexer applies them: the
// time to name a door, and the connection cap over every door.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "door_port_fixture.h"
#include "http_client.h"
#include "metrics/limits.h"

namespace {

using httptest::Client;
using metrics::Limit;
using metrics::Site;
using namespace std::chrono_literals;

constexpr const char* kHelloBody = R"({"Name":"gate"})";

std::string sayHello() {
  return httptest::request("POST", "/notification", {{"X-NFRPC-ServiceMethod", "SayHello"}},
                           kHelloBody);
}

template <class Condition>
bool eventually(Condition done) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class DemuxLimitsTest : public httptest::DoorPortFixture {
 protected:
  DemuxLimitsTest() : DoorPortFixture(limits()) {}
  static rpc::ServerOptions limits() {
    rpc::ServerOptions o;
    o.classifyTimeout = 100ms;
    o.maxConnections = 3;
    return o;
  }
  void SetUp() override { startServing(); }
};

TEST_F(DemuxLimitsTest, ConnectionNamingNoDoorInTimeIsClosed) {
  // Nothing, the start of a method name, half a JSON-RPC head: no door
  // can decide, and the peer never ends its side.
  for (const char* bytes : {"", "GE", "POST / HTTP/1.1\r\nX-JSONRPC-2.0: tr"}) {
    SCOPED_TRACE(bytes);
    const uint64_t before = hits(Site::Port, Limit::ClassifyTimeout);
    Client client(port);
    client.send(bytes);
    EXPECT_TRUE(client.closedSilently()) << client.lastError.message();
    EXPECT_EQ(hits(Site::Port, Limit::ClassifyTimeout), before + 1);
  }
  ASSERT_TRUE(eventually([&] { return server.openConnections() == 0; }));
  auto r = httptest::roundTrip(port, sayHello());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(DemuxLimitsTest, HttpConnectionsHoldTheirPlaceUnderTheCapUntilTheyEnd) {
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(port));
    open.back()->send(sayHello());
    auto r = open.back()->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  const uint64_t before = hits(Site::Port, Limit::MaxConnections);
  Client over(port);
  over.send(sayHello());
  EXPECT_TRUE(over.closedSilently()) << over.lastError.message();
  EXPECT_EQ(hits(Site::Port, Limit::MaxConnections), before + 1);
  // The kept-alive ones go on being served.
  for (auto& c : open) {
    c->send(sayHello());
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  open.pop_back();
  ASSERT_TRUE(eventually([&] { return server.openConnections() == 2; }));
  auto r = httptest::roundTrip(port, sayHello());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
