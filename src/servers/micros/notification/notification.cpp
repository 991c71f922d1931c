// The notification service process: reads its configuration, sets up
// logging, TLS and the Redis pool, and serves the service until SIGTERM or
// SIGINT, which stop it gracefully (exit status 0). SIGHUP reads the TLS
// files again.

#include <chrono>
#include <memory>

#include "log/log.h"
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
  // TLS files that do not load stop the start: no port runs half-configured.
  notification::config::TlsSetup tls = notification::config::loadTls(Server);
  if (tls.error) notification::config::exitFatal(tls.error);
  std::unique_ptr<common::ReloadRequests> tlsReloads;
  if (tls.server) {
    tlsReloads = common::watchReloadRequests([holder = tls.server] {
      if (base::Error err = holder->reload()) {
        nflog::Release("tls: reload failed, the certificate in use stays: %s", err.text());
      } else {
        nflog::Release("tls: certificate reloaded from %s", holder->files().certFile);
      }
    });
  }
  redis::InitPool(Server.ChannelUrl, Server.ChannelPassword, Server.RedisDB);

  notification::handler::Notification& instance = notification::handler::Notification::instance();
  subscribe_client::SetPushTimeout(std::chrono::milliseconds(Server.PushTimeoutMs));
  instance.setOutbound(std::make_shared<subscribe_client::RpcOutbound>());
  // A subscriber is dropped after its pushes failed for one push deadline
  // (10 s when pushes wait without limit): long enough for a restart.
  instance.mgr->setRules({.maxSubscribers = size_t(Server.MaxSubscribers),
                          .dropAfter = std::chrono::milliseconds(
                              Server.PushTimeoutMs > 0 ? Server.PushTimeoutMs : 10000)});
  // A dropped name's client (and its connections) goes with it.
  instance.mgr->onDrop([](const std::string& name) { subscribe_client::Forget(name); });
  if (Server.Engine == notification::config::kEngineRedis) {
    auto engine = std::make_shared<notification::handler::RedisState>(
        notification::handler::newEnginePool(Server.ChannelUrl, Server.ChannelPassword,
                                             Server.RedisDB, Server.SentinelUser,
                                             Server.SentinelPassword),
        Server.EnginePrefix);
    instance.setState(engine);
    notification::handler::setEngineGauges(engine);
  } else {
    metrics::setGaugeSource(metrics::Gauge::Subscribers,
                            [&instance] { return double(instance.mgr->subscriberCount()); });
    metrics::setGaugeSource(metrics::Gauge::OnlineUsers,
                            [&instance] { return double(instance.mgr->onlineCount()); });
    metrics::setGaugeSource(metrics::Gauge::EngineUp, [] { return 1.0; });
  }

  const rpc::Service service = notification::handler::describeService(instance);
  common::RunSteps steps;
  steps.stopTimeout = std::chrono::milliseconds(Server.StopTimeoutMs);
  rpc::ServerOptions& serving = steps.serverOptions;
  serving.maxFrameBytes = static_cast<uint32_t>(Server.MaxFrameBytes);
  serving.maxConnections = static_cast<size_t>(Server.MaxConnections);
  serving.classifyTimeout = std::chrono::milliseconds(Server.ClassifyTimeoutMs);
  serving.binaryIdleTimeout = std::chrono::milliseconds(Server.BinaryIdleTimeoutMs);
  serving.maxPendingReplyBytes = static_cast<size_t>(Server.MaxPendingReplyBytes);
  serving.maxBlockingCalls = static_cast<size_t>(Server.MaxBlockingCalls);
  serving.maxInflating = static_cast<size_t>(Server.MaxInflating);
  steps.httpLimits.maxBodyBytes = size_t(Server.MaxFrameBytes);
  steps.httpLimits.headTimeout = std::chrono::milliseconds(Server.HttpHeadTimeoutMs);
  steps.httpLimits.bodyTimeout = std::chrono::milliseconds(Server.HttpBodyTimeoutMs);
  steps.httpLimits.idleTimeout = std::chrono::milliseconds(Server.HttpIdleTimeoutMs);
  steps.httpLimits.maxDetachedCalls = size_t(Server.JsonRpcMaxRunningNotifications);
  steps.serviceAddress = Server.ServiceAddress;
  steps.serviceToken = Server.ServiceToken;
  if (!Server.MonitorAddress.empty()) steps.monitor.host = Server.MonitorAddress;
  steps.monitor.profiling = Server.MonitorProfiling != 0;
  steps.monitor.access.token = Server.MonitorToken;
  steps.monitor.access.hosts = notification::config::splitList(Server.MonitorHosts);
  steps.monitor.tls = tls.server;
  steps.monitor.tlsRequired = Server.TlsRequired != 0;
  steps.monitor.tlsHandshakeTimeout = std::chrono::milliseconds(Server.TlsHandshakeTimeoutMs);
  steps.portTls = {.tls = tls.server,
                   .required = Server.TlsRequired != 0,
                   .handshakeTimeout = std::chrono::milliseconds(Server.TlsHandshakeTimeoutMs)};
  // The pushes and the user-service refresh share one client pool: both go
  // over TLS with PushTls.
  subscribe_client::SetCallTls(tls.push);
  // The pushes and the user-service refresh carry the token their callees
  // may require.
  subscribe_client::SetCallToken(Server.PushToken);
  common::RunService(notification::handler::kServiceName, service, steps);
  return 0;
}
