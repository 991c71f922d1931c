// The notification service process: reads its configuration, sets up
// logging and the Redis pool, and serves the service until it is stopped
// from outside.
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "metrics/figures.h"
#include "redis/pool.h"
#include "rpc/server/service.h"
#include "servers/micros/common/service.h"
#include "servers/micros/notification/config/conf.h"
#include "servers/micros/notification/handler/notification_handler.h"
#include "servers/micros/notification/handler/rpc_methods.h"
#include "servers/micros/notification/subscribe/client/client.h"

int main() {
  using notification::config::Server;
  notification::config::Run("notification");
  redis::InitPool(Server.ChannelUrl, Server.ChannelPassword, static_cast<int>(Server.RedisDB));

  notification::handler::Notification& instance =
      notification::handler::Notification::GetInstance();
  subscribe_client::SetPushTimeout(std::chrono::milliseconds(Server.PushTimeoutMs));
  instance.setOutbound(std::make_shared<subscribe_client::RpcOutbound>());
  metrics::setGaugeSource(metrics::Gauge::Subscribers,
                          [&instance] { return double(instance.mgr->subscriberCount()); });
  metrics::setGaugeSource(metrics::Gauge::OnlineUsers,
                          [&instance] { return double(instance.mgr->onlineCount()); });

  const rpc::Service service = notification::handler::describeService(instance);
  common::RunService(notification::handler::kServiceName, service,
                     fmt::format("localhost:{}", Server.ConsulPort));
  return 0;
}
