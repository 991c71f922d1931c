#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_outbound.h"
#include "servers/micros/notification/handler/manager.h"

namespace notification::handler {
namespace {

// Request threads call every manager operation at once. Afterwards the
// state must be what the calls imply, each subscriber listed once, and no
// subscriber ever had two pushes at once.
TEST(ManagerConcurrency, ParallelCallsKeepStateAndSubscribersGetOnePushAtATime) {
  auto out = std::make_shared<testing::FakeOutbound>();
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

  EXPECT_FALSE(out->overlapped());
}

// The sequence of data each subscriber received, from the recorded calls.
std::map<std::string, std::vector<std::string>> receivedBy(const std::vector<std::string>& calls) {
  std::map<std::string, std::vector<std::string>> got;
  for (const std::string& call : calls) {
    if (call.rfind("push ", 0) != 0) continue;
    size_t nameEnd = call.find(' ', 5);
    got[call.substr(5, nameEnd - 5)].push_back(call.substr(call.rfind(' ') + 1));
  }
  return got;
}

// Many posters at once, subscribers answering from another thread (as the
// client event loop does): each subscriber gets every notification, never
// two at once, all in one order that keeps each poster's own order; whether
// the thread that learns of a push's end starts the next push itself or
// leaves it to the posting thread.
class ManagerOrder : public ::testing::TestWithParam<bool> {};

TEST_P(ManagerOrder, EachSubscriberGetsAllNotificationsOneAtATimeInOneOrder) {
  auto out = std::make_shared<testing::FakeOutbound>();
  out->setStartNow(GetParam());
  const std::vector<std::string> names = {"A", "B", "C", "D"};
  for (const std::string& name : names) out->hold(name);
  auto mgr = newManager(out);
  for (const std::string& name : names) mgr->subscribe(name);

  constexpr int kPosters = 6;
  constexpr int kPosts = 40;
  std::atomic<bool> stop{false};
  // Answers every push in flight, over and over, like a subscriber's replies.
  std::thread answerer([&] {
    std::vector<size_t> answered(names.size(), 0);
    while (!stop.load()) {
      bool any = false;
      for (size_t k = 0; k < names.size(); ++k) {
        if (out->count("push " + names[k] + " ") > answered[k]) {
          out->answer(names[k]);
          ++answered[k];
          any = true;
        }
      }
      if (!any) std::this_thread::yield();
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPosts; ++i) {
        mgr->sendNotification(1, std::to_string(p) + "-" + std::to_string(1000 + i));
      }
    });
  }
  for (auto& t : posters) t.join();
  stop = true;
  answerer.join();

  EXPECT_FALSE(out->overlapped());
  auto got = receivedBy(out->calls());
  ASSERT_EQ(got["A"].size(), size_t{kPosters * kPosts});
  for (const std::string& name : names) EXPECT_EQ(got[name], got["A"]) << name;
  std::vector<std::string> last(kPosters);
  for (const std::string& data : got["A"]) {
    int poster = data[0] - '0';
    EXPECT_LT(last[poster], data);
    last[poster] = data;
  }
  EXPECT_THAT(mgr->subscribers(), ::testing::ElementsAreArray(names));
}

INSTANTIATE_TEST_SUITE_P(ManagerConcurrency, ManagerOrder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NextStartsAtTheEnd" : "NextStartsOnThePoster";
                         });

// A subscriber that does not answer holds up only its own queue: the others
// get the later notifications meanwhile, and it gets them in order once it
// answers. Every post answers after its own pushes ended.
TEST(ManagerConcurrency, SlowSubscriberDelaysOnlyItsOwnQueue) {
  auto out = std::make_shared<testing::FakeOutbound>();
  out->hold("slow");
  auto mgr = newManager(out);
  for (const char* name : {"fast", "slow", "other"}) mgr->subscribe(name);

  std::atomic<int> returned{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 3; ++i) {
    posters.emplace_back([&, i] {
      mgr->sendNotification(1, "n" + std::to_string(i));
      ++returned;
    });
    ASSERT_TRUE(out->waitFor("push fast ", i + 1));  // fixes the order of acceptance
  }
  ASSERT_TRUE(out->waitFor("push other ", 3));  // everything but "slow" is through
  EXPECT_EQ(out->count("push slow "), 1u);
  EXPECT_EQ(returned.load(), 0);
  for (int i = 0; i < 3; ++i) out->answer("slow");
  for (auto& t : posters) t.join();

  auto got = receivedBy(out->calls());
  for (const char* name : {"fast", "slow", "other"}) {
    EXPECT_THAT(got[name], ::testing::ElementsAre("n0", "n1", "n2")) << name;
  }
  EXPECT_FALSE(out->overlapped());
}

// A push unanswered after the push timeout fails (the first failure drops
// nobody) and its queue moves on; the post answers without it.
TEST(ManagerConcurrency, UnansweredPushFailsAtTheTimeoutAndTheQueueMovesOn) {
  auto out = std::make_shared<testing::FakeOutbound>();
  out->hold("silent");
  out->setPushTimeout(std::chrono::milliseconds(20));
  auto mgr = newManager(out);
  for (const char* name : {"silent", "fast"}) mgr->subscribe(name);
  mgr->sendNotification(1, "x");
  mgr->sendNotification(1, "y");
  EXPECT_THAT(out->calls(),
              ::testing::ElementsAre("push silent 1 x", "push fast 1 x", "timed out silent",
                                     "push silent 1 y", "push fast 1 y", "timed out silent"));
  EXPECT_THAT(mgr->subscribers(), ::testing::ElementsAre("silent", "fast"));
  // Answers that come after the timeout, as a slow peer's would, change
  // nothing and let go of what the timed-out pushes held.
  out->answer("silent");
  out->answer("silent");
  EXPECT_EQ(out->count("push "), 4u);
  EXPECT_THAT(mgr->subscribers(), ::testing::ElementsAre("silent", "fast"));
}

// Passes that all pushed to a subscriber the registry no longer lists drop
// it once, under the token they read; the other subscribers keep getting
// every notification.
TEST(ManagerConcurrency, FailedSubscriberIsRemovedOnceWhileOtherPassesRun) {
  auto out = std::make_shared<testing::FakeOutbound>();
  out->hold("gone");
  auto mgr = newManager(out);
  std::atomic<int> drops{0};
  mgr->onDrop([&](const std::string& name) {
    EXPECT_EQ(name, "gone");
    ++drops;
  });
  for (const char* name : {"gone", "stay"}) mgr->subscribe(name);

  constexpr int kPosters = 4;
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i) {
    posters.emplace_back([&, i] { mgr->sendNotification(1, "n" + std::to_string(i)); });
  }
  ASSERT_TRUE(out->waitFor("push stay ", kPosters));  // every pass read the list with "gone"
  for (int i = 0; i < kPosters; ++i) out->answer("gone", PushOutcome::Unlisted);
  for (auto& t : posters) t.join();

  EXPECT_EQ(drops.load(), 1);
  EXPECT_THAT(mgr->subscribers(), ::testing::ElementsAre("stay"));
  mgr->sendNotification(1, "later");
  EXPECT_EQ(out->count("push gone "), size_t{kPosters});
  EXPECT_EQ(out->count("push stay "), size_t{kPosters + 1});
  EXPECT_FALSE(out->overlapped());
}

// A subscriber's waiting pushes are bounded: one more is not made
// (NotTried, this instance's overload) and drops nobody.
TEST(ManagerConcurrency, FullQueueRefusesThePushAndKeepsTheSubscriber) {
  auto out = std::make_shared<testing::FakeOutbound>();
  out->hold("slow");
  auto mgr = newManager(out);
  mgr->setRules({.maxQueuedPushes = 1});
  for (const char* name : {"slow", "fast"}) mgr->subscribe(name);

  std::vector<std::thread> posters;
  for (int i = 0; i < 2; ++i) {
    posters.emplace_back([&, i] { mgr->sendNotification(1, "n" + std::to_string(i)); });
    ASSERT_TRUE(out->waitFor("push fast ", i + 1));
  }
  mgr->sendNotification(1, "n2");  // "slow" has one in flight and one waiting
  for (int i = 0; i < 2; ++i) out->answer("slow");
  for (auto& t : posters) t.join();

  auto got = receivedBy(out->calls());
  EXPECT_THAT(got["slow"], ::testing::ElementsAre("n0", "n1"));
  EXPECT_THAT(got["fast"], ::testing::ElementsAre("n0", "n1", "n2"));
  EXPECT_THAT(mgr->subscribers(), ::testing::ElementsAre("slow", "fast"));
}

}  // namespace
}  // namespace notification::handler
