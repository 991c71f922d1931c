#include "servers/micros/notification/subscribe/client/client.h"

#include <atomic>

#include "log/log.h"
#include "metrics/figures.h"
#include "servers/micros/common/clientpool.h"
#include "servers/micros/notification/subscribe/client/records.h"
#include "servers/micros/userservices/proto/client.h"

namespace subscribe_client {
namespace {

std::atomic<int64_t> pushTimeoutMs{kDefaultPushTimeout.count()};

}  // namespace

void SetPushTimeout(std::chrono::milliseconds timeout) {
  pushTimeoutMs = timeout.count() < 0 ? 0 : timeout.count();
}

std::chrono::milliseconds PushTimeout() {
  return std::chrono::milliseconds(pushTimeoutMs.load());
}

bool OnNotification(const std::string& addr, int64_t userId, const std::string& data) {
  auto client = common::mgr().GetClient(addr, consulAddr);
  Request request{userId, data};
  Reply reply;
  // The manager pushes under its subscriber lock: a subscriber that never
  // answers must not hold every later notification up.
  auto timeout = PushTimeout();
  auto context = timeout.count() > 0 ? rpc::client::CallContext::withTimeout(timeout)
                                     : rpc::client::CallContext::background();
  const auto started = metrics::Clock::now();
  rpc::Error e =
      client->call(context, "OnNotification", rpc::Payload::of(request), rpc::Payload::of(reply));
  metrics::pushDone(!e ? metrics::PushOutcome::Ok
                    : rpc::client::isDeadline(e) || context.expired()
                        ? metrics::PushOutcome::Deadline
                        : metrics::PushOutcome::Failed,
                    metrics::Clock::now() - started);
  if (e) {
    nflog::Debug("OnNotification failed to call: %v", e);
    common::mgr().RemoveClient(addr);
    return false;
  }
  return true;
}

void RpcOutbound::UpdateUserInfo(int64_t userId) {
  userservices::proto::UpdateUserInfo(userId);
}

bool RpcOutbound::OnNotification(const std::string& addr, int64_t userId, const std::string& data) {
  return subscribe_client::OnNotification(addr, userId, data);
}

}  // namespace subscribe_client
