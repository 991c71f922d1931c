/*
 * Calls the service's RPC methods directly, with no network between, and checks the reply fields
 * and the pushes that result. The fixture puts a real manager behind the service and a
 * FakeOutbound where pushes would leave, so a call runs through service and manager and ends in
 * the recorded calls.
 */
#include "servers/micros/notification/handler/notification_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_outbound.h"
#include "rpc/server/call_context.h"

namespace notification::handler {
namespace {

using ::testing::ElementsAre;

class NotificationServiceTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so both svc and out exist here.
  NotificationServiceTest() { svc.setOutbound(out); }

  // Takes a pointer to member because these methods share one signature; AddNotification has
  // another request type and goes through add(). Both helpers expect an ok error, so a refusal has
  // to show in the reply.
  proto::Response call(base::Error (Notification::*method)(rpc::CallContext&, const proto::Request&,
                                                           proto::Response&),
                       std::string name, int64_t userId) {
    proto::Response reply;
    EXPECT_TRUE((svc.*method)(ctx, proto::Request{std::move(name), userId}, reply).ok());
    return reply;
  }
  proto::Response add(int64_t userId, int64_t kind, std::string data) {
    proto::Response reply;
    EXPECT_TRUE(svc.AddNotification(ctx, {userId, kind, std::move(data)}, reply).ok());
    return reply;
  }

  rpc::CallContext ctx;
  std::shared_ptr<testing::FakeOutbound> out = std::make_shared<testing::FakeOutbound>();
  Notification svc{newManager()};
};

MATCHER_P2(IsResponse, data, retCode, "") {
  return arg.Data == data && arg.RetCode == retCode;
}

TEST_F(NotificationServiceTest, SayHelloNamesTheServiceAndCaller) {
  EXPECT_THAT(call(&Notification::SayHello, "gate", 0),
              IsResponse("Hello from notification:gate", 0));
  EXPECT_THAT(call(&Notification::SayHello, "", 0), IsResponse("Hello from notification:", 0));
}

// RetCode 1 means accepted and 0 refused, while the other calls answer 0 on success. User 7 is
// accepted until RemoveUser, so only two of the four posts are pushed. Kind 4 asks for no refresh,
// which leaves just pushes in the recorded calls.
TEST_F(NotificationServiceTest, AddNotificationAnswersWhetherItWasAccepted) {
  EXPECT_THAT(call(&Notification::AddUser, "", 7), IsResponse("", 0));
  EXPECT_THAT(call(&Notification::Subscribe, "gate", 0), IsResponse("", 0));
  EXPECT_THAT(add(7, 4, "online"), IsResponse("", 1));
  EXPECT_THAT(add(kAllUsers, 4, "all"), IsResponse("", 1));
  EXPECT_THAT(add(8, 4, "offline"), IsResponse("", 0));
  EXPECT_THAT(call(&Notification::RemoveUser, "", 7), IsResponse("", 0));
  EXPECT_THAT(add(7, 4, "gone"), IsResponse("", 0));
  EXPECT_THAT(out->calls(), ElementsAre("push gate 7 {\"Id\":4,\"Data\":\"online\"}",
                                        "push gate -1 {\"Id\":4,\"Data\":\"all\"}"));
}

// Even a notification just accepted for an online user is not handed back here.
TEST_F(NotificationServiceTest, GetNotificationsIsAlwaysEmpty) {
  call(&Notification::AddUser, "", 7);
  add(7, 4, "pending");
  EXPECT_THAT(call(&Notification::GetNotifications, "", 7), IsResponse("", 0));
  EXPECT_THAT(call(&Notification::GetNotifications, "x", kAllUsers), IsResponse("", 0));
}

TEST(NotificationWithoutOutbound, DeliversNothingAndDropsNobody) {
  Notification first(newManager());
  first.mgr->subscribe("gate");
  EXPECT_TRUE(first.mgr->addNotification(kAllUsers, 4, "x"));
  EXPECT_EQ(first.mgr->subscribers(), std::vector<std::string>{"gate"});
}

}  // namespace
}  // namespace notification::handler
