#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "fake_outbound.h"
#include "servers/micros/notification/handler/manager.h"

namespace notification::handler {
namespace {

// Notes when a push starts while another is still running.
class OverlapDetector : public testing::FakeOutbound {
 public:
  bool OnNotification(const std::string& addr, int64_t userId, const std::string& data) override {
    if (inFlight_.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    bool ok = FakeOutbound::OnNotification(addr, userId, data);
    inFlight_.fetch_sub(1);
    return ok;
  }
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<int> inFlight_{0};
};

// Request threads call every manager operation at once. Afterwards the
// state must be what the calls imply, each subscriber listed once, and the
// notifications pushed one pass at a time.
TEST(ManagerConcurrency, ParallelCallsKeepStateAndPushPassesApart) {
  auto out = std::make_shared<OverlapDetector>();
  out->fail("flaky");
  auto mgr = newManager(out);

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int64_t user = t * 1000 + i;
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        mgr->subscribe("sub" + std::to_string(i % 3));
        if (i % 10 == 0) mgr->subscribe("flaky");
        mgr->onUserEnter(user);
        if (mgr->addNotification(user, i % 5, "u" + tag)) ++accepted;
        if (i % 2 == 0) mgr->onUserExit(user);
        mgr->addNotification(kAllUsers, 3, "a" + tag);
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(accepted.load(), kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(mgr->isOnline(t * 1000 + i), i % 2 == 1) << t << " " << i;
    }
  }
  std::vector<std::string> subs = mgr->subscribers();
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::string>{"sub0", "sub1", "sub2"}));

  EXPECT_FALSE(out->overlapped.load());
  // Each notification's pushes form one unbroken run.
  std::set<std::string> finished;
  std::string current;
  for (const std::string& call : out->calls()) {
    if (call.rfind("push ", 0) != 0) continue;
    std::string data = call.substr(call.rfind(' ') + 1);
    if (data == current) continue;
    ASSERT_TRUE(finished.insert(current).second) << "pushes of " << current << " interleaved";
    current = data;
  }
  EXPECT_EQ(finished.size(), size_t{2 * kThreads * kRounds});  // "" plus all but the last
}

}  // namespace
}  // namespace notification::handler
