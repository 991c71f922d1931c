#include "servers/micros/notification/handler/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_outbound.h"

namespace notification::handler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeOutbound> out = std::make_shared<testing::FakeOutbound>();
  std::unique_ptr<NotificationManager> mgr = newManager(out);
};

TEST_F(ManagerTest, OfflineUserIsRefusedWithoutRefreshOrPush) {
  mgr->subscribe("gate");
  mgr->onUserEnter(7);
  mgr->onUserExit(7);
  mgr->onUserExit(8);  // never entered: no effect
  EXPECT_FALSE(mgr->addNotification(7, 1, "hello"));
  EXPECT_FALSE(mgr->addNotification(8, 5, "hello"));
  EXPECT_THAT(out->calls(), IsEmpty());
}

TEST_F(ManagerTest, EveryUserIsAcceptedWithNoSubscribersOrUsers) {
  EXPECT_TRUE(mgr->addNotification(kAllUsers, 4, "x"));
  EXPECT_THAT(out->calls(), IsEmpty());
}

TEST_F(ManagerTest, LowKindsRefreshTheUserBeforeThePush) {
  mgr->subscribe("gate");
  mgr->onUserEnter(7);
  mgr->onUserEnter(7);  // entering twice keeps one online entry
  struct Case {
    int64_t kind;
    bool refresh;
  } cases[] = {{0, true}, {1, true}, {2, true}, {-5, true}, {3, false}, {100, false}};
  for (const auto& c : cases) {
    auto m = newManager(out = std::make_shared<testing::FakeOutbound>());
    m->subscribe("gate");
    m->onUserEnter(7);
    ASSERT_TRUE(m->addNotification(7, c.kind, "d"));
    std::string push = "push gate 7 {\"Id\":" + std::to_string(c.kind) + ",\"Data\":\"d\"}";
    if (c.refresh) {
      EXPECT_THAT(out->calls(), ElementsAre("refresh 7", push)) << c.kind;
    } else {
      EXPECT_THAT(out->calls(), ElementsAre(push)) << c.kind;
    }
  }
}

TEST_F(ManagerTest, RefreshAlsoHappensForEveryUser) {
  EXPECT_TRUE(mgr->addNotification(kAllUsers, 1, "x"));
  EXPECT_THAT(out->calls(), ElementsAre("refresh -1"));
}

TEST_F(ManagerTest, SubscribeIgnoresExactDuplicatesOnly) {
  for (const char* name : {"gate", "Gate", "gate", "chat", "gate."}) mgr->subscribe(name);
  EXPECT_THAT(mgr->subscribers(), ElementsAre("gate", "Gate", "chat", "gate."));
}

TEST_F(ManagerTest, FailingSubscribersAreDroppedOthersKeepOrder) {
  for (const char* name : {"A", "B", "C", "D", "E"}) mgr->subscribe(name);
  out->fail("B");
  out->fail("C");  // two failing in a row: both go in the same pass
  mgr->sendNotification(3, "t");
  EXPECT_THAT(out->calls(),
              ElementsAre("push A 3 t", "push B 3 t", "push C 3 t", "push D 3 t", "push E 3 t"));
  EXPECT_THAT(mgr->subscribers(), ElementsAre("A", "D", "E"));

  mgr->sendNotification(4, "u");  // dropped names get nothing more
  EXPECT_THAT(mgr->subscribers(), ElementsAre("A", "D", "E"));
  EXPECT_EQ(out->calls().size(), 8u);
  mgr->subscribe("B");  // a dropped subscriber may come back, at the end
  EXPECT_THAT(mgr->subscribers(), ElementsAre("A", "D", "E", "B"));
}

TEST_F(ManagerTest, EveryoneFailingEmptiesTheList) {
  for (const char* name : {"A", "B"}) {
    mgr->subscribe(name);
    out->fail(name);
  }
  EXPECT_TRUE(mgr->addNotification(kAllUsers, 3, "x"));
  EXPECT_THAT(mgr->subscribers(), IsEmpty());
}

// Every door reaches manager::subscribe, so this one table covers them all.
TEST_F(ManagerTest, InvalidSubscriberNamesAreRefusedAndChangeNothing) {
  ASSERT_TRUE(mgr->subscribe("gate").ok());
  const std::string longest(256, 'a');
  for (const char* good : {"a", "Z9", "9lives", "game-server_01.eu", "x.y.z"}) {
    EXPECT_TRUE(mgr->subscribe(good).ok()) << good;
  }
  EXPECT_TRUE(mgr->subscribe(longest).ok());
  const size_t listed = mgr->subscriberCount();
  struct Case {
    std::string name;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{{"", "empty"},
                                         {"gate\nforged log line", "0x0a"},
                                         {"gate\r", "0x0d"},
                                         {"a/b", "0x2f"},
                                         {"../etc", "must start"},
                                         {"a..b", "\"..\""},
                                         {"a b", "0x20"},
                                         {std::string("a\0b", 3), "0x00"},
                                         {"-lead", "must start"},
                                         {".hidden", "must start"},
                                         {"caf\xc3\xa9", "0xc3"},
                                         {std::string(257, 'a'), "257 bytes"},
                                         {std::string(10000, 'a'), "10000 bytes"}}) {
    base::Error e = mgr->subscribe(c.name);
    EXPECT_EQ(e.kind(), base::Error::Kind::Failed) << c.name.substr(0, 20);
    EXPECT_THAT(e.text(), ::testing::HasSubstr("invalid subscriber name")) << c.name.substr(0, 20);
    EXPECT_THAT(e.text(), ::testing::HasSubstr(c.why)) << c.name.substr(0, 20);
  }
  EXPECT_EQ(mgr->subscriberCount(), listed);
}

TEST_F(ManagerTest, SubscribeBeyondTheLimitIsOverloadedListedOnesKeepWorking) {
  mgr->setRules({.maxSubscribers = 2});
  ASSERT_TRUE(mgr->subscribe("A").ok());
  ASSERT_TRUE(mgr->subscribe("B").ok());
  EXPECT_EQ(mgr->subscribe("C").kind(), base::Error::Kind::Overloaded);
  EXPECT_TRUE(mgr->subscribe("A").ok());  // renewing a listed name is no new one
  mgr->sendNotification(1, "x");
  EXPECT_THAT(out->calls(), ElementsAre("push A 1 x", "push B 1 x"));
  out->fail("B");
  mgr->sendNotification(2, "y");
  EXPECT_TRUE(mgr->subscribe("C").ok());  // B's place is free again
  EXPECT_THAT(mgr->subscribers(), ElementsAre("A", "C"));
}

// Only faults of the subscriber drop it: at once when the registry lists no
// instance of it, after two failed passes at least dropAfter apart when it
// does not answer, never for a push this instance could not make.
TEST(ManagerDropRule, OnlyTheSubscribersOwnFaultsDropIt) {
  auto out = std::make_shared<testing::FakeOutbound>();
  auto now = std::chrono::steady_clock::time_point{};
  auto mgr = newManager(out);
  mgr->setRules({.dropAfter = std::chrono::seconds(10), .now = [&] { return now; }});
  std::vector<std::string> dropped;
  mgr->onDrop([&](const std::string& name) { dropped.push_back(name); });
  for (const char* name : {"ours", "silent", "flaky", "unlisted", "renewed"}) mgr->subscribe(name);
  out->fail("ours", PushOutcome::NotTried);
  out->fail("silent", PushOutcome::Failed);
  out->fail("flaky", PushOutcome::Failed);
  out->fail("unlisted", PushOutcome::Unlisted);
  out->fail("renewed", PushOutcome::Failed);

  mgr->sendNotification(1, "a");  // first failed pass: only the unlisted one goes
  EXPECT_THAT(mgr->subscribers(), ElementsAre("ours", "silent", "flaky", "renewed"));
  now += std::chrono::seconds(9);
  mgr->sendNotification(1, "b");  // too soon after the first failure
  EXPECT_THAT(mgr->subscribers(), ElementsAre("ours", "silent", "flaky", "renewed"));
  out->heal("flaky");
  mgr->sendNotification(1, "c");  // flaky answers: its failures start afresh
  out->fail("flaky", PushOutcome::Failed);
  mgr->subscribe("renewed");  // a renewed subscription starts afresh too
  now += std::chrono::seconds(1);
  mgr->sendNotification(1, "d");
  EXPECT_THAT(mgr->subscribers(), ElementsAre("ours", "flaky", "renewed"));
  now += std::chrono::hours(1);
  mgr->sendNotification(1, "e");
  EXPECT_THAT(mgr->subscribers(), ElementsAre("ours"));
  EXPECT_THAT(dropped, ElementsAre("unlisted", "silent", "flaky", "renewed"));
}

// Without outbound calls nothing is delivered, and since the fault is this
// instance's, nobody is dropped.
TEST(ManagerDefaultOutbound, DeliversNothingAndDropsNobody) {
  auto mgr = newManager();
  mgr->subscribe("gate");
  EXPECT_TRUE(mgr->addNotification(kAllUsers, 1, "x"));
  EXPECT_THAT(mgr->subscribers(), ElementsAre("gate"));

  auto out = std::make_shared<testing::FakeOutbound>();
  mgr->setOutbound(out);
  mgr->subscribe("gate");
  mgr->sendNotification(1, "y");
  EXPECT_THAT(out->calls(), ElementsAre("push gate 1 y"));
  EXPECT_THAT(mgr->subscribers(), ElementsAre("gate"));
}

}  // namespace
}  // namespace notification::handler
