/*
 * Checks how ClientPool keeps, replaces and closes its clients, and that DiscoveryPool opens a
 * discovery anew for each request. The tests pass their own lookup or open function, so they can
 * count calls and force failures without a registry. A removed client is closed by a later use of
 * the pool, so the tests ask for the name again before they wait for the old client to close.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/log_capture.h"
#include "rpc/client/test_records.h"
#include "rpc/client/test_server.h"
#include "servers/micros/common/client_pool.h"
#include "servers/micros/common/discovery_pool.h"

namespace common {
namespace {

using rpc::client::Discovery;
using rpc::client::FixedDiscovery;
using namespace rpc::client::testing;
using nftest::CapturedLog;

// A lookup that counts its calls and hands out one discovery per name.
struct CountingLookup {
  // An empty address makes the lookup return nullptr, which stands for a name without discovery.
  explicit CountingLookup(std::string address = "") : address(std::move(address)) {}
  std::string address;
  std::atomic<int> calls{0};
  std::map<std::string, std::shared_ptr<Discovery>> made;
  // The returned function captures this, so the CountingLookup must be alive whenever a pool calls
  // it.
  ClientPool::DiscoveryLookup fn() {
    return [this](const std::string& name, const std::string&) -> std::shared_ptr<Discovery> {
      ++calls;
      if (address.empty()) return nullptr;
      auto& d = made[name];
      if (!d) d = std::make_shared<FixedDiscovery>(address, "");
      return d;
    };
  }
};

// Polls with real calls, up to 500 times with 10 ms between them. Only the client-closed text ends
// the wait early; another error, such as a refused connection, just leads to the next try.
bool eventuallyClosed(rpc::client::ServiceClient& client) {
  for (int i = 0; i < 500; ++i) {
    Args args;
    Answer answer;
    base::Error e = client.call(rpc::client::CallContext::background(), "M", rpc::Payload::of(args),
                                rpc::Payload::of(answer));
    if (e.text() == rpc::client::kClientClosedText) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ClientPool, KeepsOneClientPerNameUntilRemoved) {
  CountingLookup lookup("tcp@127.0.0.1:1");
  ClientPool pool(lookup.fn());
  auto a = pool.getClient("svc", "localhost:8500");
  EXPECT_EQ(pool.getClient("svc", "localhost:8500"), a);
  EXPECT_NE(pool.getClient("other", "localhost:8500"), a);
  // Three requests for two names: the repeated "svc" came from the pool without a lookup.
  EXPECT_EQ(lookup.calls.load(), 2);

  pool.removeClient("svc");
  pool.removeClient("never-held");  // does nothing
  auto b = pool.getClient("svc", "localhost:8500");
  EXPECT_NE(b, a);
  EXPECT_EQ(b->selectable(), std::vector<std::string>{"tcp@127.0.0.1:1"});
  EXPECT_TRUE(eventuallyClosed(*a)) << "the next use closes the removed client";
}

TEST(ClientPool, FallsBackToTheFixedAddressWhenThereIsNoDiscovery) {
  CapturedLog log;
  CountingLookup lookup;  // no discovery for anyone
  ClientPool pool(lookup.fn());
  auto client = pool.getClient("svc", "localhost:8500");
  // The fallback is port 8600, not the registry address with port 8500 that was passed in.
  EXPECT_EQ(client->selectable(), std::vector<std::string>{"localhost:8600"});
  EXPECT_TRUE(log.has("clientpool.openConnection [svc] [localhost:8500] failed"));
}

TEST(ClientPool, ClosedConnectionRemovesTheWholeClient) {
  CapturedLog log;
  TestServer server([](const std::shared_ptr<TestConn>& c, const RpcMessage&) { c->close(); });
  CountingLookup lookup(server.address());
  static ClientPool* pool = nullptr;  // outlives hooks still running on readers
  pool = new ClientPool(lookup.fn());
  auto first = pool->getClient("svc", "localhost:8500");
  Args args;
  Answer answer;
  // The server closes the connection instead of replying, so the call has to end with an error.
  EXPECT_TRUE(first->call(rpc::client::CallContext::background(), "M", rpc::Payload::of(args),
                          rpc::Payload::of(answer)));
  // The hook may run after the call has returned, so its log line is awaited for about 5 seconds
  // at most.
  for (int i = 0; i < 500 && !log.has("client_event.ClientConnectionClose [svc]"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.has("client_event.ClientConnectionClose [svc]"));
  // The hook ran under the client's locks, so the close waits for the next
  // use of the pool, which builds a new client.
  EXPECT_NE(pool->getClient("svc", "localhost:8500"), first);
  EXPECT_TRUE(eventuallyClosed(*first));
}

// Nothing is kept per name: a failure is tried again, and a name no longer
// asked for costs nothing.
TEST(DiscoveryPool, RetriesFailuresAndKeepsNothingPerName) {
  CapturedLog log;
  std::atomic<int> opens{0};
  DiscoveryPool pool([&](const std::string&, const std::string&, std::shared_ptr<Discovery>& out) {
    // Only the first open fails; the later ones each set out and return an empty error, which
    // means success.
    if (++opens == 1) return base::Error::failed("registry down");
    out = std::make_shared<FixedDiscovery>("tcp@127.0.0.1:1", "");
    return base::Error{};
  });
  EXPECT_EQ(pool.getDiscovery("svc", "localhost:8500"), nullptr);
  EXPECT_TRUE(log.has("discoverypool.openConnection [svc] [localhost:8500] failed"));
  auto d = pool.getDiscovery("svc", "localhost:8500");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(log.has("discoverypool openConnection svc"));
  EXPECT_NE(pool.getDiscovery("svc", "localhost:8500"), nullptr);
  // One failed open, one retry and one more after the success: a discovery that was opened is not
  // reused either.
  EXPECT_EQ(opens.load(), 3);
}

}  // namespace
}  // namespace common
