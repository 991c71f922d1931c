#include "servers/micros/common/service.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/process_limits.h"
#include "log/log.h"
#include "registry/store/registry_address.h"
#include "rpc/http/port_sharing.h"
#include "servers/micros/common/address.h"
#include "servers/micros/common/registry_setup.h"
#include "servers/monitor/diagnostics.h"
#include "servers/monitor/monitor.h"
#include "utils/random.h"

namespace common {

int monitorPort(int port) {
  return port == 5000 ? 5100 : port + 1000;
}

namespace {

// The monitor of one foreground run, started and stopped by its steps.
struct RunningMonitor {
  std::mutex mutex;
  std::unique_ptr<monitor::Server> server;
};

RunSteps withDefaults(RunSteps steps) {
  if (!steps.seedRandom) steps.seedRandom = &utils::SeedRandom;
  if (!steps.randomPort) steps.randomPort = [] { return getRandomPort(); };
  if (!steps.localIp) steps.localIp = [] { return getLocalIp(); };
  if (!steps.addRegistryPlugin) {
    steps.addRegistryPlugin = [upkeep = steps.upkeepFigures](
                                  rpc::RpcServer& server, const std::string& name,
                                  const std::string& instanceId, const std::string& consulAddr,
                                  int port) {
      RegistrySetup setup;
      setup.upkeepFigures = upkeep;
      return Registration::start(server, name, instanceId, consulAddr, port, setup);
    };
  }
  if (!steps.startMonitor) {
    auto running = std::make_shared<RunningMonitor>();
    // A monitor port already taken leaves the instance without a monitor,
    // and says so: another program on that port would pose as it.
    steps.startMonitor = [running, options = steps.monitor, limits = steps.httpLimits](
                             int port, const std::string& logPath, monitor::FigureSource figures) {
      monitor::Options o = options;
      o.port = port;
      o.logPath = logPath;
      o.figures = std::move(figures);
      o.limits = limits;
      base::Result<std::unique_ptr<monitor::Server>> started = monitor::Start(o);
      if (!started) {
        nflog::Release("monitor not started, the service runs without it: %v", started.error());
      }
      // The port as the monitor took it: ./dev announces what this line says.
      if (started) nflog::Release("monitor listening on port %d", port);
      std::lock_guard lock(running->mutex);
      if (started) running->server = std::move(*started);
    };
    if (!steps.stop.stopMonitor) {
      steps.stop.stopMonitor = [running] {
        std::unique_ptr<monitor::Server> stopped;
        {
          std::lock_guard lock(running->mutex);
          stopped = std::move(running->server);
        }
        if (stopped) stopped->stop();
      };
    }
  }
  if (!steps.watchStop) steps.watchStop = &watchStopRequests;
  if (!steps.prepareServer) {
    // The same port answers the HTTP gateway and JSON-RPC.
    steps.prepareServer = [limits = steps.httpLimits](rpc::RpcServer& server) {
      rpc::http::enablePortSharing(server, {.limits = limits});
    };
  }
  return steps;
}

// The mean rates that the registry entries publish, read from the plug-in's
// own meters so that the monitor shows the very figures the registry gets.
monitor::FigureSource registryFigures(const std::shared_ptr<Registration>& registration) {
  std::weak_ptr<Registration> weakRegistration = registration;
  return [weakRegistration] {
    std::vector<monitor::Figure> figures;
    auto registration = weakRegistration.lock();
    if (!registration) return figures;
    for (const auto& [meter, rate] : registration->meterRates()) {
      figures.push_back({"notification_registry_" + meter + "_per_second", rate,
                         "Mean " + meter +
                             " per second since start, as the registry entry "
                             "publishes it."});
    }
    return figures;
  };
}

// Descriptors the process needs beside its connections: Redis, the
// registry, the monitor, log files, timers.
constexpr uint64_t kOtherDescriptors = 1024;

// Every connection is a descriptor: take all the system allows, and say so
// when that is fewer than the connection cap needs.
void raiseDescriptorLimit(size_t maxConnections) {
  const base::DescriptorLimit limit = base::raiseDescriptorLimit();
  if (limit.hard == 0) return;  // no such limit here
  const uint64_t needed = uint64_t(maxConnections) + kOtherDescriptors;
  if (limit.hard < needed) {
    nflog::Release(
        "open file limit %d is below the %d that MaxConnections %d needs; raise it "
        "(LimitNOFILE, ulimit -n) or lower MaxConnections",
        limit.hard, needed, maxConnections);
  }
}

// "host:port", with an IPv6 address in brackets; an empty host is every
// interface.
std::string listenAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

uint64_t nanosSinceEpoch() {
  return uint64_t(base::nowNanos());
}

}  // namespace

namespace {

// A server served on a thread of its own, which ends with it.
struct SideService {
  std::shared_ptr<rpc::RpcServer> server;
  std::shared_ptr<Registration> registration;  // ends after the server closed
  std::thread serving;
  SideService() = default;
  SideService(const SideService&) = delete;
  SideService& operator=(const SideService&) = delete;
  ~SideService() {
    if (!serving.joinable()) return;
    server->close();
    serving.join();
  }
};

}  // namespace

std::shared_ptr<rpc::RpcServer> run(std::string_view name, const rpc::Service& rcvr,
                                    std::string_view consulAddr, bool foreground, int port,
                                    std::string_view logFilePath, const RunSteps& given) {
  const RunSteps steps = withDefaults(given);
  const std::string serviceName(name);
  steps.seedRandom(nanosSinceEpoch());
  if (port == 0) port = steps.randomPort();
  const std::string instanceId = formatInstanceId(serviceName, steps.localIp(), port);

  base::ignoreBrokenPipe();
  base::returnLargeBuffers();
  auto server = std::make_shared<rpc::RpcServer>(steps.serverOptions);
  server->requireToken(steps.serviceToken);
  server->setTls(steps.portTls);
  std::shared_ptr<Registration> registration =
      steps.addRegistryPlugin(*server, serviceName, instanceId, std::string(consulAddr), port);
  if (!registration) return nullptr;
  // Registration errors are the plug-ins' to report; serving goes ahead.
  (void)server->registerService(serviceName, rcvr, "");
  steps.prepareServer(*server);

  const std::string address = listenAddress(steps.serviceAddress, port);
  if (foreground) {
    // The process's own service: its connections set the descriptors needed.
    raiseDescriptorLimit(steps.serverOptions.maxConnections);
    if (steps.workerGauges) {
      rpc::addWorkerGauges(*steps.workerGauges,
                           std::shared_ptr<const rpc::WorkerPool>(server, &server->workers()));
    }
    steps.startMonitor(monitorPort(port), std::string(logFilePath), registryFigures(registration));
    StopSteps stop = steps.stop;
    if (!stop.releaseSessions)
      stop.releaseSessions = [&] { return registration->releaseSessions(); };
    if (!stop.deregisterAgent) stop.deregisterAgent = [&] { return registration->deregister(); };
    base::Error err = server->listen("tcp", address);
    std::atomic<bool> stopRequested{false};
    std::unique_ptr<StopRequests> watch;
    if (!err) {
      // The port as the listener took it: ./dev announces what this line says.
      nflog::Release("service listening on port %d (binary RPC, HTTP gateway, JSON-RPC)", port);
      // Watching starts once the listener is open, so that a stop cannot
      // come before there is a listener to close.
      watch = steps.watchStop([&server, &stopRequested, &stop](std::string_view what) {
        stopRequested = true;
        beginStop(*server, what, stop);
      });
      err = server->serve();
    }
    if (err && err.kind() != base::Error::Kind::Closed) {
      // Without this line a port taken since it was probed would end the
      // process with no word of why.
      nflog::Release("serve %s failed: %v", address, err);
    }
    if (stopRequested) finishStop(*server, steps.stopTimeout, stop);
    return server;
  }

  // The listener opens here, so that a port that cannot be had is this
  // call's failure, not a thread's silent end.
  if (base::Error err = server->listen("tcp", address)) {
    nflog::Release("side service [%s]: listen %s failed: %v", serviceName, address, err);
    return nullptr;
  }
  auto side = std::make_shared<SideService>();
  side->server = server;
  side->registration = std::move(registration);
  try {
    side->serving = std::thread([raw = server.get()] { (void)raw->serve(); });
  } catch (const std::system_error& err) {
    server->close();
    nflog::Release("side service [%s]: cannot start its thread: %v", serviceName, err.what());
    return nullptr;
  }
  nflog::Release("side service [%s] running in port[%d]", serviceName, port);
  // The caller holds the server; the last reference closes it and joins
  // the serving thread.
  return std::shared_ptr<rpc::RpcServer>(side, server.get());
}

void RunService(std::string_view name, const rpc::Service& rcvr, const RunSteps& steps) {
  run(name, rcvr, registry::builtinRegistryAddress(), true, 0, fmt::format("log/{}", name), steps);
}

}  // namespace common
