#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "fake_outbound.h"
#include "redis/redis_server.h"
#include "servers/micros/notification/handler/manager.h"
#include "servers/micros/notification/handler/redis_state.h"

namespace notification::handler {
namespace {

// Two managers (two instances) over one Redis, every operation from several
// threads at once. Afterwards: each subscriber listed once, the one whose
// pushes always fail gone (every subscription of it is followed by a pass
// that pushes to it), and the users' state what the calls imply.
TEST(EngineConcurrency, TwoInstancesShareOneConsistentState) {
  redis::testing::RedisServer server;
  auto out = std::make_shared<testing::FakeOutbound>();
  out->fail("flaky");
  std::unique_ptr<NotificationManager> instances[2] = {
      newManager(out, std::make_shared<RedisState>(newEnginePool(server.address(), "", 0), "n")),
      newManager(out, std::make_shared<RedisState>(newEnginePool(server.address(), "", 0), "n"))};

  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  std::atomic<int> errors{0}, accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        NotificationManager& a = *instances[(t + i) % 2];
        NotificationManager& b = *instances[(t + i + 1) % 2];
        int64_t user = t * 1000 + i;
        if (a.subscribe("sub" + std::to_string(i % 3))) ++errors;
        if (i % 10 == 0 && a.subscribe("flaky")) ++errors;
        if (a.onUserEnter(user)) ++errors;
        Posted p = b.post(user, 3, "x");
        if (p.error) ++errors;
        if (p.accepted) ++accepted;
        if (i % 2 == 0 && b.onUserExit(user)) ++errors;
        if (b.post(kAllUsers, 3, "y").error) ++errors;
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(accepted.load(), kThreads * kRounds);
  std::vector<std::string> subs = instances[0]->subscribers();
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::string>{"sub0", "sub1", "sub2"}));
  EXPECT_EQ(instances[1]->onlineCount(), size_t(kThreads * kRounds / 2));
}

}  // namespace
}  // namespace notification::handler
