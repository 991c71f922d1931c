#include "servers/micros/notification/handler/rpc_methods.h"

namespace notification::handler {

rpc::Service describeService(Notification& service) {
  using rpc::Blocking;
  // The user calls wait only for an engine that lives in another process;
  // with the memory engine they take a short lock and run where they are
  // read. A pass waits for the subscribers, and Subscribe for the engine.
  const Blocking users = service.stateMayBlock() ? Blocking::May : Blocking::Never;
  rpc::Service s(service, "*handler.Notification");
  s.method("SayHello", &Notification::SayHello, Blocking::Never)
      .method("AddNotification", &Notification::AddNotification)
      .method("GetNotifications", &Notification::GetNotifications, Blocking::Never)
      .method("Subscribe", &Notification::Subscribe)
      .method("AddUser", &Notification::AddUser, users)
      .method("RemoveUser", &Notification::RemoveUser, users);
  return s;
}

base::Error registerNotificationService(rpc::RpcServer& server, Notification& service) {
  return server.registerService(kServiceName, describeService(service), "");
}

}  // namespace notification::handler
