#include "servers/micros/notification/handler/rpc_methods.h"

namespace notification::handler {

rpc::Service describeService(Notification& service) {
  rpc::Service s(service, "*handler.Notification");
  s.method("SayHello", &Notification::SayHello)
      .method("AddNotification", &Notification::AddNotification)
      .method("GetNotifications", &Notification::GetNotifications)
      .method("Subscribe", &Notification::Subscribe)
      .method("AddUser", &Notification::AddUser)
      .method("RemoveUser", &Notification::RemoveUser);
  return s;
}

rpc::Error registerNotificationService(rpc::RpcServer& server, Notification& service) {
  return server.RegisterService(kServiceName, describeService(service), "");
}

}  // namespace notification::handler
