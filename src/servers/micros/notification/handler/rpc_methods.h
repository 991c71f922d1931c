// Makes the notification service's methods callable through an RpcServer.
#pragma once

#include "base/error.h"
#include "rpc/server/rpc_server.h"
#include "servers/micros/notification/handler/notification_handler.h"

namespace notification::handler {

// The method table of `service`, which must outlive every server it is
// registered with. Which methods may block depends on the state installed
// in `service` (its engine): install it first.
rpc::Service describeService(Notification& service);

// Registers `service` under "notification" with empty metadata.
base::Error registerNotificationService(rpc::RpcServer& server, Notification& service);

}  // namespace notification::handler
