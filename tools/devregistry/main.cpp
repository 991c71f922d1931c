// devregistry: an in-memory stand-in for a single-node registry agent, for
// development and end-to-end tests only.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "agent.h"
#include "base/host_port.h"
#include "check_runner.h"
#include "http_server.h"
#include "router.h"
#include "store.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Flags {
  std::string addr = "127.0.0.1";
  int port = 8500;
  bool debug = false;
};

void usage() {
  std::fputs(
      "usage: devregistry [--addr ADDRESS] [--port PORT] [--log-level LEVEL]\n"
      "  --addr       address to listen on (default 127.0.0.1)\n"
      "  --port       port to listen on (default 8500; 0 picks a free one)\n"
      "  --log-level  trace|debug log every request; info|warn|error (default info) do not\n",
      stderr);
}

// Accepts both "--port=80" and "--port 80"; a repeated flag overrides the earlier one. False means
// an unknown flag, a missing value or a bad one, and main then prints the usage and exits with 2.
bool parseFlags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (arg == "--addr" || arg == "--port" || arg == "--log-level") {
      if (i + 1 >= argc) return false;
      value = argv[++i];
    }
    if (arg == "--addr") {
      flags.addr = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      const long p = std::strtol(value.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "80x" is caught by *end. The empty
      // check is needed because "--port=" would otherwise parse as 0 and pick a free port.
      if (value.empty() || *end != '\0' || p < 0 || p > 65535) return false;
      flags.port = static_cast<int>(p);
    } else if (arg == "--log-level") {
      if (value == "trace" || value == "debug") {
        flags.debug = true;
      } else if (value == "info" || value == "warn" || value == "error") {
        flags.debug = false;
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Re-arms itself every period on the io_context.
void every(asio::steady_timer& timer, std::chrono::milliseconds period, std::function<void()> fn) {
  // The handler keeps a reference to the timer, so the timer must outlive the chain. Cancelling it
  // sets ec and ends the chain. The next period starts only after fn has returned, so runs never
  // overlap but a slow fn delays the next one.
  timer.expires_after(period);
  timer.async_wait([&timer, period, fn = std::move(fn)](boost::system::error_code ec) {
    if (ec) return;
    fn();
    every(timer, period, fn);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parseFlags(argc, argv, flags)) {
    usage();
    return 2;
  }
  // Declared first so that it outlives everything holding sockets or timers,
  // including connections parked in store watches.
  asio::io_context io(1);
  devreg::SteadyClock clock;
  devreg::Store store(clock);
  devreg::Agent agent(clock, store.nodeName(), devreg::Router::kDatacenter);
  // Store and agent need each other, so they are joined by callbacks once both exist: the store
  // asks for a check's status, and the agent reports a lost check so that its sessions are
  // invalidated.
  store.setCheckLookup([&agent](const std::string& id) { return agent.checkStatus(id); });
  agent.setCheckLost([&store](const std::string& id) { store.invalidateSessionsOnCheck(id); });

  devreg::CheckRunner runner(io, agent);
  devreg::Router router(store, agent, [&runner] { runner.sync(); });
  devreg::HttpServer server(io, router, flags.debug);
  // A failure to listen ends the program with 1 before any timer or signal handler is armed.
  if (auto err = server.listen(flags.addr, static_cast<uint16_t>(flags.port))) {
    std::fprintf(stderr, "devregistry: %s\n", err->c_str());
    return 1;
  }

  // Session TTLs and blocking-read deadlines are checked on this tick; the
  // critical-service reaper needs less precision.
  asio::steady_timer tickTimer(io);
  asio::steady_timer reapTimer(io);
  every(tickTimer, 20ms, [&store] { store.tick(); });
  every(reapTimer, 1s, [&agent, &runner] {
    if (!agent.reap().empty()) runner.sync();
  });

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The timers re-arm themselves and would keep io.run() busy forever; io.stop() is what makes it
  // return, after the server and the probes have been told to stop.
  signals.async_wait([&](boost::system::error_code, int) {
    server.stop();
    runner.stop();
    io.stop();
  });

  // Prints the server's actual port rather than the flag, which may be 0. The line appears only
  // once listening has succeeded, so a script can wait for it.
  devreg::writeLine("devregistry listening on http://" +
                    base::joinHostPort(flags.addr, std::to_string(server.port())));
  io.run();
  devreg::writeLine("devregistry stopped");
  return 0;
}
