#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "log/log_capture.h"
#include "rpc/client/test_records.h"
#include "rpc/client/test_server.h"
#include "servers/micros/common/client_pool.h"

namespace common {
namespace {

using rpc::client::CallContext;
using rpc::client::FixedDiscovery;
using namespace rpc::client::testing;
using nftest::CapturedLog;

// What a call may end with while its client is dropped under it or its
// connection is cut: never a hang, a deadline or another server's error.
bool expectedFailure(const base::Error& e) {
  return e.kind() == base::Error::Kind::Disconnected || e.kind() == base::Error::Kind::Closed;
}

// Callers go through the pool while one thread keeps removing the client and
// the server cuts every third request's connection, so calls retry on new
// connections, connection-closed hooks remove clients from the pool, and
// removed clients close on their own threads, all at once.
TEST(ClientPoolConcurrency, RemovalWhileCallsRetryEndsEveryCallAndLeavesAWorkingPool) {
  CapturedLog log;
  std::atomic<int> seen{0};
  std::atomic<int> cuts{0};
  TestServer server([&](const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
    if (++seen % 3 == 0) {
      ++cuts;
      c->close();
    } else {
      c->reply(r, Answer{42});
    }
  });
  auto discovery = std::make_shared<FixedDiscovery>(server.address(), "");
  // Outlives the detached close threads and hooks of this test.
  static ClientPool* pool = nullptr;
  pool = new ClientPool([discovery](const std::string&, const std::string&) { return discovery; });

  constexpr int kCallers = 4;
  constexpr int kCalls = 40;
  std::atomic<int> succeeded{0};
  std::atomic<int> callersDone{0};
  std::mutex clientsMutex;
  std::set<rpc::client::ServiceClient*> clients;
  std::vector<std::string> unexpected;

  // On a loaded machine removals every 500 us can end every call before it
  // is answered; while no call has succeeded the remover backs off, so some
  // call always gets through without the removals stopping.
  std::thread remover([&] {
    auto pause = std::chrono::microseconds(500);
    while (callersDone.load() < kCallers) {
      pool->removeClient("svc");
      std::this_thread::sleep_for(pause);
      if (succeeded.load() == 0) pause = std::min(pause * 2, std::chrono::microseconds(50'000));
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      // At least kCalls each, and on until some call of any caller succeeded.
      for (int i = 0; i < kCalls || (succeeded.load() == 0 && i < 20 * kCalls); ++i) {
        auto client = pool->getClient("svc", "localhost:8500");
        Args args{i, "x"};
        Answer answer;
        base::Error e = client->call(CallContext::withTimeout(std::chrono::seconds(10)), "Add",
                                     rpc::Payload::of(args), rpc::Payload::of(answer));
        std::lock_guard lock(clientsMutex);
        clients.insert(client.get());
        if (!e && answer.Sum == 42) {
          ++succeeded;
        } else if (e ? !expectedFailure(e) : true) {
          unexpected.push_back(e ? e.text() : "ok without the answer");
        }
      }
      ++callersDone;
    });
  }
  for (auto& c : callers) c.join();
  remover.join();

  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_GT(succeeded.load(), 0);
  EXPECT_GT(cuts.load(), 0);
  EXPECT_GT(clients.size(), 1u) << "the callers never met a rebuilt client";

  // With the removals over, the pool hands out a client that answers.
  bool answered = false;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    Args args{1, "x"};
    Answer answer;
    answered = !pool->getClient("svc", "localhost:8500")
                    ->call(CallContext::withTimeout(std::chrono::seconds(10)), "Add",
                           rpc::Payload::of(args), rpc::Payload::of(answer));
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace common
