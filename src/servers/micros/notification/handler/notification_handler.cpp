#include "servers/micros/notification/handler/notification_handler.h"

#include <fmt/format.h>

#include "metrics/figures.h"

namespace notification::handler {

Notification& Notification::GetInstance() {
  static Notification instance(newManager());
  return instance;
}

rpc::Error Notification::SayHello(rpc::CallContext&, const proto::Request& arg,
                                  proto::Response& reply) {
  reply.Data = fmt::format("Hello from {}:{}", kServiceName, arg.Name);
  return {};
}

rpc::Error Notification::AddNotification(rpc::CallContext&,
                                         const proto::Request_AddNotification& arg,
                                         proto::Response& reply) {
  if (mgr->addNotification(arg.UserId, arg.NotificationId, arg.Data)) reply.RetCode = 1;
  metrics::notificationPosted(reply.RetCode == 1);
  return {};
}

rpc::Error Notification::GetNotifications(rpc::CallContext&, const proto::Request&,
                                          proto::Response& reply) {
  reply.Data.clear();
  return {};
}

rpc::Error Notification::Subscribe(rpc::CallContext&, const proto::Request& arg, proto::Response&) {
  mgr->subscribe(arg.Name);
  return {};
}

rpc::Error Notification::AddUser(rpc::CallContext&, const proto::Request& arg, proto::Response&) {
  mgr->onUserEnter(arg.UserId);
  return {};
}

rpc::Error Notification::RemoveUser(rpc::CallContext&, const proto::Request& arg,
                                    proto::Response&) {
  mgr->onUserExit(arg.UserId);
  return {};
}

}  // namespace notification::handler
