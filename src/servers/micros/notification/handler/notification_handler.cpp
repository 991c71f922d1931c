/*
 * Turns RPC calls on the notification service into calls on its manager and passes the manager's
 * error back as the call's own. Handlers that may reach the engine first put the call's deadline
 * in a local EngineDeadline; the Redis state picks it up through EngineDeadline::current(), so no
 * manager signature carries it.
 */
#include "servers/micros/notification/handler/notification_handler.h"

#include <string_view>

#include "rpc/server/call_context.h"
#include "servers/micros/notification/handler/engine_deadline.h"

namespace notification::handler {

base::Error Notification::SayHello(rpc::CallContext&, const proto::Request& arg,
                                   proto::Response& reply) {
  // Built by hand: the call is the service's cheapest, and a format pass
  // cost it a tenth of its CPU.
  constexpr std::string_view kHello = "Hello from ";
  constexpr std::string_view kName = kServiceName;
  // The 1 is for the colon: Name "bob" needs 11 + 12 + 1 + 3 = 27 bytes, so the appends grow the
  // buffer at most once.
  reply.Data.reserve(kHello.size() + kName.size() + 1 + arg.Name.size());
  reply.Data.append(kHello).append(kName).append(1, ':').append(arg.Name);
  return {};
}

base::Error Notification::AddNotification(rpc::CallContext& context,
                                          const proto::Request_AddNotification& arg,
                                          proto::Response& reply) {
  // Must be a named local declared before the post: a temporary would end with its own statement,
  // before the engine is called.
  EngineDeadline deadline(context.deadline);
  Posted posted = mgr->post(arg.UserId, arg.NotificationId, arg.Data);
  // RetCode stays 0 both for an offline user and for an undecided post; only the returned error
  // tells them apart.
  if (posted.accepted) reply.RetCode = 1;
  // A post the engine could not decide is neither accepted nor offline.
  if (!posted.error) mgr->figures().posted(posted.accepted);
  return posted.error;
}

base::Error Notification::GetNotifications(rpc::CallContext&, const proto::Request&,
                                           proto::Response& reply) {
  reply.Data.clear();
  return {};
}

base::Error Notification::Subscribe(rpc::CallContext& context, const proto::Request& arg,
                                    proto::Response&) {
  EngineDeadline deadline(context.deadline);
  // With the Redis state, a name already listed gets a new token even when the list is full.
  return mgr->subscribe(arg.Name);
}

base::Error Notification::AddUser(rpc::CallContext& context, const proto::Request& arg,
                                  proto::Response&) {
  EngineDeadline deadline(context.deadline);
  return mgr->onUserEnter(arg.UserId);
}

base::Error Notification::RemoveUser(rpc::CallContext& context, const proto::Request& arg,
                                     proto::Response&) {
  EngineDeadline deadline(context.deadline);
  // On an error the user may still be listed in Redis, but this instance no longer re-asserts them
  // after a loss.
  return mgr->onUserExit(arg.UserId);
}

}  // namespace notification::handler
