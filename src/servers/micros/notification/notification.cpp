// The notification service process: reads its configuration, sets up
// logging, TLS and the Redis pool, and serves the service until SIGTERM or
// SIGINT, which stop it gracefully (exit status 0). SIGHUP reads the TLS
// files again.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "log/log.h"
#include "metrics/registry.h"
#include "redis/pool.h"
#include "redis/redis_figures.h"
#include "registry/plugin/upkeep_figures.h"
#include "registry/store/registry_address.h"
#include "rpc/server/server_figures.h"
#include "rpc/server/service.h"
#include "servers/micros/common/client_pool.h"
#include "servers/micros/common/service.h"
#include "servers/micros/notification/config/conf.h"
#include "servers/micros/notification/config/log_refresh.h"
#include "servers/micros/notification/handler/engine_gauges.h"
#include "servers/micros/notification/handler/notification_handler.h"
#include "servers/micros/notification/handler/redis_state.h"
#include "servers/micros/notification/handler/rpc_methods.h"
#include "servers/micros/notification/subscribe/client/client.h"

namespace {

// NF_FIGURES=off (or 0, false, no) at start: the job's figures are not
// counted, and the pages show only the process figures.
bool figuresWanted() {
  const char* v = std::getenv("NF_FIGURES");
  if (!v) return true;
  const std::string_view s(v);
  return !(s == "off" || s == "0" || s == "false" || s == "no");
}

}  // namespace

int main() {
  const notification::config::ServerConfig conf = notification::config::Run("notification");
  // The log file follows the days: checked now, then every five minutes.
  notification::config::LogFileRefresher logFiles(conf.LogPath, conf.LastHour);
  logFiles.start();
  // TLS files that do not load stop the start: no port runs half-configured.
  base::Result<notification::config::TlsSetup> loadedTls = notification::config::loadTls(conf);
  if (!loadedTls) notification::config::exitFatal(loadedTls.error());
  notification::config::TlsSetup tls = std::move(*loadedTls);
  // The start-up line that names the Redis settings (the engine's pool,
  // built below when configured, opens nothing until it is used).
  nflog::Release("redis.InitPool %v,%v,%d", conf.ChannelUrl, redis::kPasswordMask, conf.RedisDB);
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

  // The job's figures: the layers register theirs here, the monitor reads
  // them all, in the order registered.
  metrics::Registry figures;
  // With the counting off (NF_FIGURES) the pages show none of them.
  const bool counted = figuresWanted();
  figures.jsonMember("enabled", [counted] { return nlohmann::json(counted); });
  // The server's, shared by its doors and the monitor.
  const rpc::ServerFigures serverFigures =
      counted ? rpc::ServerFigures(figures) : rpc::ServerFigures();
  // The engine's gauges, with the worker pool's among them, are registered
  // here once the engine and the server are built.
  metrics::Registry* gauges = counted ? &figures.section() : nullptr;
  // Only the Redis engine's pool counts into them.
  const redis::RedisFigures redisFigures =
      counted ? redis::RedisFigures(figures) : redis::RedisFigures();
  auto upkeepFigures = counted ? std::make_shared<registry::UpkeepFigures>(figures) : nullptr;
  // Shown whichever engine runs; only the Redis one counts into them.
  auto engineFigures =
      counted ? std::make_shared<notification::handler::EngineFigures>(figures) : nullptr;
  auto notificationFigures =
      counted ? std::make_shared<notification::handler::NotificationFigures>(figures)
              : std::make_shared<notification::handler::NotificationFigures>();

  // The pushes and the user-service refresh share one client pool, whose
  // clients find their services in the built-in registry.
  common::DiscoveryPool discoveries;
  common::ClientPool clients(discoveries);
  // Both go over TLS with PushTls, and carry the token their callees may
  // require.
  clients.setTls(tls.push);
  clients.setCallToken(conf.PushToken);
  auto outbound = std::make_shared<subscribe_client::RpcOutbound>(
      clients, registry::builtinRegistryAddress(), std::chrono::milliseconds(conf.PushTimeoutMs),
      notificationFigures);
  notification::handler::Notification instance(
      notification::handler::newManager(nullptr, nullptr, notificationFigures));
  instance.setOutbound(outbound);
  // A subscriber is dropped after its pushes failed for one push deadline
  // (10 s when pushes wait without limit): long enough for a restart.
  instance.mgr->setRules({.maxSubscribers = size_t(conf.MaxSubscribers),
                          .dropAfter = std::chrono::milliseconds(
                              conf.PushTimeoutMs > 0 ? conf.PushTimeoutMs : 10000)});
  // A dropped name's client (and its connections) goes with it.
  instance.mgr->onDrop([&outbound = *outbound](const std::string& name) { outbound.forget(name); });
  notification::handler::EngineReadings readings{
      .subscribers = [&instance] { return double(instance.mgr->subscriberCount()); },
      .onlineUsers = [&instance] { return double(instance.mgr->onlineCount()); },
      .up = [] { return 1.0; }};
  if (conf.Engine == notification::config::kEngineRedis) {
    notification::handler::RedisEngineOptions engineOptions;
    engineOptions.figures = engineFigures;
    auto engine = std::make_shared<notification::handler::RedisState>(
        notification::handler::newEnginePool(conf.ChannelUrl, conf.ChannelPassword, conf.RedisDB,
                                             conf.SentinelUser, conf.SentinelPassword,
                                             redisFigures),
        conf.EnginePrefix, engineOptions);
    instance.setState(engine);
    readings = notification::handler::engineReadings(engine);
  }
  metrics::Registry* workerGauges =
      gauges ? &notification::handler::addEngineGauges(*gauges, std::move(readings)) : nullptr;

  const rpc::Service service = notification::handler::describeService(instance);
  common::RunSteps steps;
  steps.stopTimeout = std::chrono::milliseconds(conf.StopTimeoutMs);
  rpc::ServerOptions& serving = steps.serverOptions;
  serving.maxFrameBytes = static_cast<uint32_t>(conf.MaxFrameBytes);
  serving.maxConnections = static_cast<size_t>(conf.MaxConnections);
  serving.classifyTimeout = std::chrono::milliseconds(conf.ClassifyTimeoutMs);
  serving.binaryIdleTimeout = std::chrono::milliseconds(conf.BinaryIdleTimeoutMs);
  serving.maxPendingReplyBytes = static_cast<size_t>(conf.MaxPendingReplyBytes);
  serving.maxBlockingCalls = static_cast<size_t>(conf.MaxBlockingCalls);
  serving.maxInflating = static_cast<size_t>(conf.MaxInflating);
  serving.figures = serverFigures;
  steps.workerGauges = workerGauges;
  steps.httpLimits.maxBodyBytes = size_t(conf.MaxFrameBytes);
  steps.httpLimits.headTimeout = std::chrono::milliseconds(conf.HttpHeadTimeoutMs);
  steps.httpLimits.bodyTimeout = std::chrono::milliseconds(conf.HttpBodyTimeoutMs);
  steps.httpLimits.idleTimeout = std::chrono::milliseconds(conf.HttpIdleTimeoutMs);
  steps.httpLimits.maxDetachedCalls = size_t(conf.JsonRpcMaxRunningNotifications);
  steps.serviceAddress = conf.ServiceAddress;
  steps.serviceToken = conf.ServiceToken;
  if (!conf.MonitorAddress.empty()) steps.monitor.host = conf.MonitorAddress;
  steps.monitor.profiling = conf.MonitorProfiling != 0;
  steps.monitor.access.token = conf.MonitorToken;
  steps.monitor.access.hosts = notification::config::splitList(conf.MonitorHosts);
  steps.monitor.tls = tls.server;
  steps.monitor.registry = &figures;
  steps.monitor.serverFigures = serverFigures;
  steps.upkeepFigures = upkeepFigures;
  steps.monitor.tlsRequired = conf.TlsRequired != 0;
  steps.monitor.tlsHandshakeTimeout = std::chrono::milliseconds(conf.TlsHandshakeTimeoutMs);
  steps.portTls = {.tls = tls.server,
                   .required = conf.TlsRequired != 0,
                   .handshakeTimeout = std::chrono::milliseconds(conf.TlsHandshakeTimeoutMs)};
  common::RunService(notification::handler::kServiceName, service, steps);
  // Serving has stopped and the registry entries are gone. The objects
  // above are not torn down: the registry directory's watch read cannot be
  // cut short (up to 15 s), and a stop must end the process at once.
  logFiles.stop();
  std::exit(0);
}
