// Serves the notification service on one port, without the registry, for
// benchmarks and protocol tests. Stops on SIGINT or SIGTERM.
//
//   benchhost [--host 127.0.0.1] [--port 7000] [--io-threads 2] [--http-doors]
//             [--tls-cert FILE --tls-key FILE]
//
// --http-doors also answers the HTTP gateway and JSON-RPC on that port;
// --tls-cert and --tls-key (PEM) serve TLS on it beside plain TCP.
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rpc/http/port_sharing.h"
#include "rpc/server/rpc_server.h"
#include "servers/micros/notification/handler/rpc_methods.h"

namespace {

void usage() {
  std::fputs(
      "usage: benchhost [--host ADDR] [--port N] [--io-threads N] [--http-doors] "
      "[--tls-cert FILE --tls-key FILE]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 7000;
  int ioThreads = 2;
  bool httpDoors = false;
  rpc::tls::ServerFiles tlsFiles;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--http-doors") {
      httpDoors = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    if (a == "--host") {
      host = argv[++i];
    } else if (a == "--port") {
      port = std::atoi(argv[++i]);
    } else if (a == "--io-threads") {
      ioThreads = std::atoi(argv[++i]);
    } else if (a == "--tls-cert") {
      tlsFiles.certFile = argv[++i];
    } else if (a == "--tls-key") {
      tlsFiles.keyFile = argv[++i];
    } else {
      usage();
    }
  }

  // Signals are taken by one thread that then stops the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  rpc::ServerOptions options;
  options.ioThreads = ioThreads;
  // Outlives the server, which calls it.
  notification::handler::Notification notifier(notification::handler::newManager());
  rpc::RpcServer server(options);
  if (base::Error e = notification::handler::registerNotificationService(server, notifier)) {
    std::fprintf(stderr, "benchhost: %s\n", e.text().c_str());
    return 1;
  }
  if (httpDoors) rpc::http::enablePortSharing(server);
  if (!tlsFiles.certFile.empty() || !tlsFiles.keyFile.empty()) {
    base::Result<std::shared_ptr<rpc::tls::ServerTls>> loaded = rpc::tls::ServerTls::load(tlsFiles);
    if (!loaded) {
      std::fprintf(stderr, "benchhost: %s\n", loaded.error().text().c_str());
      return 1;
    }
    server.setTls({.tls = *loaded});
  }
  std::string address = host + ":" + std::to_string(port);
  if (base::Error e = server.listen("tcp", address)) {
    std::fprintf(stderr, "benchhost: %s\n", e.text().c_str());
    return 1;
  }
  std::printf("benchhost: serving notification on %s\n", address.c_str());
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stopping = true;
    server.close();
  });
  base::Error e = server.serve();
  if (!stopping) pthread_kill(stopper.native_handle(), SIGTERM);
  std::printf("benchhost: stopped: %s\n", e.text().c_str());
  std::fflush(stdout);
  stopper.join();
  return 0;
}
