// The RPC face of the notification service: the service object whose
// methods the RPC server calls by name under the service name
// "notification". Every method hands the request to the manager and fills the
// response. The methods that need the state return its error when it cannot
// be reached (Redis engine); Subscribe also refuses an invalid name and a new
// one beyond the subscriber limit; SayHello and GetNotifications never fail.
#pragma once

#include <memory>

#include "base/error.h"
#include "servers/micros/notification/handler/manager.h"
#include "servers/micros/notification/proto/records.h"

namespace rpc {
struct CallContext;
}

namespace notification::handler {

// Service name under which the methods are registered and called.
inline constexpr const char* kServiceName = "notification";

class Notification {
 public:
  explicit Notification(std::unique_ptr<NotificationManager> m) : mgr(std::move(m)) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // The RPC server hands each call a fresh, all-zero response; a method sets
  // only what it answers. The call context is not consulted.
  base::Error SayHello(rpc::CallContext& ctx, const proto::Request& arg, proto::Response& reply);
  base::Error AddNotification(rpc::CallContext& ctx, const proto::Request_AddNotification& arg,
                              proto::Response& reply);
  base::Error GetNotifications(rpc::CallContext& ctx, const proto::Request& arg,
                               proto::Response& reply);
  base::Error Subscribe(rpc::CallContext& ctx, const proto::Request& arg, proto::Response& reply);
  base::Error AddUser(rpc::CallContext& ctx, const proto::Request& arg, proto::Response& reply);
  base::Error RemoveUser(rpc::CallContext& ctx, const proto::Request& arg, proto::Response& reply);

  // Installs the real outbound calls; until then pushes fail and refreshes
  // do nothing.
  void setOutbound(std::shared_ptr<Outbound> outbound) { mgr->setOutbound(std::move(outbound)); }
  // Installs the configured engine's state; until then the memory one.
  void setState(std::shared_ptr<State> state) { mgr->setState(std::move(state)); }
  bool stateMayBlock() { return mgr->stateMayBlock(); }

  const std::unique_ptr<NotificationManager> mgr;
};

}  // namespace notification::handler
