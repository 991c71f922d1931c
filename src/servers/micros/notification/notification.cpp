// The notification service process: reads its configuration, sets up
// logging and the Redis pool, and serves the service until SIGTERM or
// SIGINT, which stop it gracefully (exit status 0).

#include <chrono>
#include <memory>

#include "metrics/figures.h"
#include "redis/pool.h"
#include "rpc/server/service.h"
#include "servers/micros/common/service.h"
#include "servers/micros/notification/config/conf.h"
#include "servers/micros/notification/handler/notification_handler.h"
#include "servers/micros/notification/handler/redis_state.h"
#include "servers/micros/notification/handler/rpc_methods.h"
#include "servers/micros/notification/subscribe/client/client.h"

int main() {
  using notification::config::Server;
  notification::config::Run("notification");
  redis::InitPool(Server.ChannelUrl, Server.ChannelPassword, Server.RedisDB);

  notification::handler::Notification& instance =
      notification::handler::Notification::GetInstance();
  subscribe_client::SetPushTimeout(std::chrono::milliseconds(Server.PushTimeoutMs));
  instance.setOutbound(std::make_shared<subscribe_client::RpcOutbound>());
  if (Server.Engine == notification::config::kEngineRedis) {
    instance.setState(std::make_shared<notification::handler::RedisState>(
        notification::handler::newEnginePool(Server.ChannelUrl, Server.ChannelPassword,
                                             Server.RedisDB),
        Server.EnginePrefix));
  }
  metrics::setGaugeSource(metrics::Gauge::Subscribers,
                          [&instance] { return double(instance.mgr->subscriberCount()); });
  metrics::setGaugeSource(metrics::Gauge::OnlineUsers,
                          [&instance] { return double(instance.mgr->onlineCount()); });

  const rpc::Service service = notification::handler::describeService(instance);
  common::RunSteps steps;
  steps.stopTimeout = std::chrono::milliseconds(Server.StopTimeoutMs);
  steps.serviceAddress = Server.ServiceAddress;
  steps.serviceToken = Server.ServiceToken;
  if (!Server.MonitorAddress.empty()) steps.monitor.host = Server.MonitorAddress;
  steps.monitor.profiling = Server.MonitorProfiling != 0;
  steps.monitor.access.token = Server.MonitorToken;
  steps.monitor.access.hosts = notification::config::splitList(Server.MonitorHosts);
  // The pushes and the user-service refresh carry the token their callees
  // may require.
  subscribe_client::SetCallToken(Server.PushToken);
  common::RunService(notification::handler::kServiceName, service, steps);
  return 0;
}
