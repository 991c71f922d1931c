// Serves the notification service with all three doors on one port, for the
// HTTP benchmark. Stops on SIGINT or SIGTERM.
//
//   http_doors_host [--port 7000] [--io-threads 2]     (listens on 127.0.0.1)
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "rpc/http/port_sharing.h"
#include "servers/micros/notification/handler/rpc_methods.h"

int main(int argc, char** argv) {
  int port = 7000;
  int ioThreads = 2;
  // Arguments are taken as pairs of name and value, and a last one without a partner is not read.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (a == "--io-threads") {
      ioThreads = std::atoi(argv[i + 1]);
    } else {
      std::fputs("usage: http_doors_host [--port N] [--io-threads N]\n", stderr);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Done before any thread starts, because new threads inherit the mask. A signal then stays
  // pending until sigwait() takes it instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  rpc::ServerOptions options;
  options.ioThreads = ioThreads;
  rpc::RpcServer server(options);
  if (rpc::Error e = notification::handler::registerNotificationService(server)) {
    std::fprintf(stderr, "http_doors_host: %s\n", e.text().c_str());
    return 1;
  }
  rpc::http::enablePortSharing(server);
  std::string address = "127.0.0.1:" + std::to_string(port);
  if (rpc::Error e = server.listen("tcp", address)) {
    std::fprintf(stderr, "http_doors_host: %s\n", e.text().c_str());
    return 1;
  }
  std::printf("http_doors_host: serving on %s\n", address.c_str());
  // Output to a pipe is buffered, so without the flush a script waiting for this line might not
  // see it while the server runs.
  std::fflush(stdout);
  // Takes the signal as an ordinary function call, so close() runs in a normal thread and not in a
  // signal handler.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.close();
  });
  (void)server.serve();
  stopper.join();
  return 0;
}
