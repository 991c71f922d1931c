#include "peer_host.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "log/console.h"
#include "servers/micros/common/address.h"
#include "servers/micros/common/registry_setup.h"
#include "utils/random.h"

namespace peers {

namespace {
void writeLine(int fd, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  nflog::writeAll(fd, whole);
}
}  // namespace

void printLine(std::string_view line) {
  writeLine(STDOUT_FILENO, line);
}
void printError(std::string_view line) {
  writeLine(STDERR_FILENO, line);
}

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

base::Error PeerHost::start(const HostOptions& options, const rpc::Service& service) {
  // Seeded per process, so peers started at the same moment draw different ports.
  utils::SeedRandom(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count() ^ (uint64_t(getpid()) << 32)));
  port_ = options.port != 0 ? options.port : common::getRandomPort();
  const std::string instanceId =
      common::formatInstanceId(options.name, common::getLocalIp(), port_);
  // A sample peer takes one call at a time. With one I/O thread, the thread
  // that picks up a request never wakes a second one to take over polling
  // first, which would cost each call a context switch.
  rpc::ServerOptions serverOptions;
  serverOptions.ioThreads = 1;
  server_ = std::make_shared<rpc::RpcServer>(serverOptions);
  server_->requireToken(options.token);
  server_->setTls(options.tls);
  registration_ =
      common::Registration::start(*server_, options.name, instanceId, options.registry, port_);
  if (!registration_) {
    server_.reset();
    return base::Error::failed("cannot register at the registry " + options.registry);
  }
  // Listen first: RegisterService writes the instance entry, and whoever
  // finds it must find a port that already accepts.
  if (base::Error e = server_->listen("tcp", fmt::format(":{}", port_))) {
    server_.reset();
    return e;
  }
  if (base::Error e = server_->registerService(options.name, service, "")) {
    server_->close();
    server_.reset();
    return e;
  }
  serving_ = std::thread([server = server_] { (void)server->serve(); });
  return {};
}

void PeerHost::stop() {
  if (server_) server_->close();
  if (serving_.joinable()) serving_.join();
  registration_.reset();
}

}  // namespace peers
