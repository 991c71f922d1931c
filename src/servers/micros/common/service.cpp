#include "servers/micros/common/service.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "log/log.h"
#include "metrics/figures.h"
#include "rpc/http/port_sharing.h"
#include "servers/micros/common/address.h"
#include "servers/micros/common/registry_setup.h"
#include "servers/monitor/diagnostics.h"
#include "servers/monitor/monitor.h"
#include "utils/random.h"

#ifndef NF_REGISTRY_HOST
#define NF_REGISTRY_HOST "127.0.0.1"
#endif
#ifndef NF_REGISTRY_PORT
#define NF_REGISTRY_PORT "8500"
#endif

namespace common {

std::shared_ptr<rpc::RpcServer> _server;
int _port = 0;

std::string builtinRegistryAddress() {
  return NF_REGISTRY_HOST ":" NF_REGISTRY_PORT;
}

int monitorPort(int port) {
  return port == 5000 ? 5100 : port + 1000;
}

namespace {

std::mutex monitorMutex;
std::unique_ptr<monitor::Server> runningMonitor;

RunSteps withDefaults(RunSteps steps) {
  if (!steps.seedRandom) steps.seedRandom = &utils::SeedRandom;
  if (!steps.randomPort) steps.randomPort = [] { return getRandomPort(); };
  if (!steps.localIp) steps.localIp = [] { return getLocalIp(); };
  if (!steps.addRegistryPlugin) {
    steps.addRegistryPlugin = [](rpc::RpcServer& server, const std::string& name,
                                 const std::string& consulAddr, int port) {
      return addRegistryPlugin(server, name, consulAddr, port);
    };
  }
  if (!steps.startMonitor) {
    // A monitor port already taken leaves the instance without a monitor,
    // and says so: another program on that port would pose as it.
    steps.startMonitor = [options = steps.monitor](int port, const std::string& logPath) {
      monitor::Options o = options;
      o.port = port;
      o.logPath = logPath;
      monitor::StartResult started = monitor::Start(o);
      if (started.error) {
        nflog::Release("monitor not started, the service runs without it: %v", started.error);
      }
      std::lock_guard lock(monitorMutex);
      if (started.server) runningMonitor = std::move(started.server);
    };
    if (!steps.stop.stopMonitor) {
      steps.stop.stopMonitor = [] {
        std::unique_ptr<monitor::Server> stopped;
        {
          std::lock_guard lock(monitorMutex);
          stopped = std::move(runningMonitor);
        }
        if (stopped) stopped->Stop();
      };
    }
  }
  if (!steps.watchStop) steps.watchStop = &watchStopRequests;
  if (!steps.prepareServer) {
    // The same port answers the HTTP gateway and JSON-RPC.
    steps.prepareServer = [](rpc::RpcServer& server) { rpc::http::enablePortSharing(server); };
  }
  return steps;
}

// The worker pool's gauges, and the mean rates that the registry entries
// publish, read from the plug-in's own meters so that the monitor shows the
// very figures the registry gets.
void publishServerFigures(const std::shared_ptr<rpc::RpcServer>& server) {
  std::weak_ptr<rpc::RpcServer> weak = server;
  metrics::setGaugeSource(metrics::Gauge::WorkerThreads, [weak] {
    auto s = weak.lock();
    return s ? double(s->workers().threads()) : 0.0;
  });
  metrics::setGaugeSource(metrics::Gauge::QueuedCalls, [weak] {
    auto s = weak.lock();
    return s ? double(s->workers().queued()) : 0.0;
  });
  monitor::SetFigureSource([] {
    std::vector<monitor::Figure> figures;
    for (const auto& [meter, rate] : registryMeterRates()) {
      figures.push_back({"notification_registry_" + meter + "_per_second", rate,
                         "Mean " + meter +
                             " per second since start, as the registry entry "
                             "publishes it."});
    }
    return figures;
  });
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

std::shared_ptr<rpc::RpcServer> run(std::string_view name, const rpc::Service& rcvr,
                                    std::string_view consulAddr, bool foreground, int port,
                                    std::string_view logFilePath, const RunSteps& given) {
  const RunSteps steps = withDefaults(given);
  const std::string serviceName(name);
  steps.seedRandom(nanosSinceEpoch());
  if (port == 0) port = steps.randomPort();
  serviceId = formatInstanceId(serviceName, steps.localIp(), port);

  auto server = std::make_shared<rpc::RpcServer>();
  server->requireToken(steps.serviceToken);
  if (!steps.addRegistryPlugin(*server, serviceName, std::string(consulAddr), port)) return nullptr;
  // Registration errors are the plug-ins' to report; serving goes ahead.
  (void)server->RegisterService(serviceName, rcvr, "");
  steps.prepareServer(*server);

  const std::string address = listenAddress(steps.serviceAddress, port);
  if (foreground) {
    publishServerFigures(server);
    steps.startMonitor(monitorPort(port), std::string(logFilePath));
    _server = server;
    rpc::Error err = server->listen("tcp", address);
    std::atomic<bool> stopRequested{false};
    std::unique_ptr<StopRequests> watch;
    if (!err) {
      // Watching starts once the listener is open, so that a stop cannot
      // come before there is a listener to close.
      watch = steps.watchStop([&server, &stopRequested, &steps](std::string_view what) {
        stopRequested = true;
        beginStop(*server, what, steps.stop);
      });
      err = server->serve();
    }
    if (err && err.kind() != rpc::Error::Kind::Closed) {
      // Without this line a port taken since it was probed would end the
      // process with no word of why.
      nflog::Release("serve %s failed: %v", address, err);
    }
    if (stopRequested) finishStop(*server, steps.stopTimeout, steps.stop);
    _port = port;
    return server;
  }

  std::thread([server, address] { (void)server->ServeNetwork("tcp", address); }).detach();
  nflog::Release("side service [%s] running in port[%d]", serviceName, port);
  return server;
}

void RunService(std::string_view name, const rpc::Service& rcvr, const RunSteps& steps) {
  run(name, rcvr, builtinRegistryAddress(), true, 0, fmt::format("log/{}", name), steps);
}

}  // namespace common
