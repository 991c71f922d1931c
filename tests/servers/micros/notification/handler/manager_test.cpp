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
  std::unique_ptr<manager> mgr = newManager(out);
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
  for (const char* name : {"gate", "Gate", "gate", "chat", "gate "}) mgr->subscribe(name);
  EXPECT_THAT(mgr->subscribers(), ElementsAre("gate", "Gate", "chat", "gate "));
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

TEST(ManagerDefaultOutbound, DeliversNothingSoSubscribersAreDropped) {
  auto mgr = newManager();
  mgr->subscribe("gate");
  EXPECT_TRUE(mgr->addNotification(kAllUsers, 1, "x"));
  EXPECT_THAT(mgr->subscribers(), IsEmpty());

  auto out = std::make_shared<testing::FakeOutbound>();
  mgr->setOutbound(out);
  mgr->subscribe("gate");
  mgr->sendNotification(1, "y");
  EXPECT_THAT(out->calls(), ElementsAre("push gate 1 y"));
  EXPECT_THAT(mgr->subscribers(), ElementsAre("gate"));
}

}  // namespace
}  // namespace notification::handler
