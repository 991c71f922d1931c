/*
 * Keeps one repeating TCP probe per check in step with the agent's list. A probe waits on its
 * timer, resolves the address, connects, records the outcome and schedules itself again. Its
 * pending handlers share ownership of it, so a probe can outlive its entry in probes_; the stopped
 * flag then keeps them from touching the agent.
 */
#include "check_runner.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cctype>
#include <optional>

#include "base/host_port.h"

namespace devreg {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// Ten seconds, used when a check's own timeout is zero or negative.
constexpr int64_t kDefaultTimeoutNs = 10'000'000'000;

// Go's dial errors read "connect: connection refused": lower-case first letter.
std::string goStyle(std::string message) {
  if (!message.empty()) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return message;
}

}  // namespace

struct CheckRunner::Probe : std::enable_shared_from_this<CheckRunner::Probe> {
  Probe(asio::io_context& io, Agent& agent, TcpCheck def)
      : io(io), agent(agent), def(std::move(def)), timer(io), resolver(io) {}

  void schedule(Nanos delay) {
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->stopped) self->run();
    });
  }

  void run() {
    const std::string& addr = def.address;
    std::string host;
    std::string port;
    if (!base::splitHostPort(addr, host, port)) {
      // A malformed address counts as a failed probe and is tried again after the interval, like
      // any other failure.
      finish(false, "dial tcp " + addr + ": address " + addr + ": missing port in address");
      return;
    }
    resolver.async_resolve(
        host, port,
        [self = shared_from_this(), host](beast::error_code ec, tcp::resolver::results_type r) {
          // Cancelling does not recall a handler that is already queued with a success code, so
          // the flag is checked as well as the error.
          if (self->stopped) return;
          if (ec) {
            self->finish(false, "dial tcp " + self->def.address + ": lookup " + host + ": " +
                                    goStyle(ec.message()));
            return;
          }
          self->connect(r);
        });
  }

  void connect(const tcp::resolver::results_type& endpoints) {
    // Each attempt gets a fresh stream, as finish() destroys the last one. The timeout is set
    // after the name lookup and so covers the connect alone.
    stream.emplace(io);
    stream->expires_after(Nanos(def.timeoutNs > 0 ? def.timeoutNs : kDefaultTimeoutNs));
    stream->async_connect(
        endpoints, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
          if (self->stopped) return;
          const std::string& addr = self->def.address;
          if (!ec) {
            self->finish(true, "TCP connect " + addr + ": Success");
          } else if (ec == beast::error::timeout) {
            self->finish(false, "dial tcp " + addr + ": i/o timeout");
          } else {
            self->finish(false, "dial tcp " + addr + ": connect: " + goStyle(ec.message()));
          }
        });
  }

  void finish(bool ok, std::string output) {
    if (stream) {
      beast::error_code ignored;
      stream->socket().close(ignored);
      stream.reset();
    }
    agent.recordResult(def.checkId, ok, std::move(output));
    // The interval counts from the end of a probe: with a 10s interval and a connect taking 2s,
    // probes start about 12s apart.
    schedule(Nanos(def.intervalNs));
  }

  void stop() {
    stopped = true;
    timer.cancel();
    resolver.cancel();
    if (stream) stream->cancel();
  }

  asio::io_context& io;
  Agent& agent;
  TcpCheck def;
  asio::steady_timer timer;
  tcp::resolver resolver;
  std::optional<beast::tcp_stream> stream;
  bool stopped = false;
};

CheckRunner::CheckRunner(asio::io_context& io, Agent& agent)
    : io_(io), agent_(agent), rng_(std::random_device{}()) {}

CheckRunner::~CheckRunner() {
  stop();
}

void CheckRunner::sync() {
  std::map<std::string, TcpCheck> wanted;
  for (auto& c : agent_.tcpChecks()) wanted.emplace(c.checkId, std::move(c));
  for (auto it = probes_.begin(); it != probes_.end();) {
    auto w = wanted.find(it->first);
    // A changed check is stopped here but stays in wanted, so the loop below starts it anew with
    // the new definition. An unchanged one leaves wanted and keeps its timer.
    if (w == wanted.end() || !(w->second == it->second->def)) {
      it->second->stop();
      it = probes_.erase(it);
    } else {
      wanted.erase(w);
      ++it;
    }
  }
  for (auto& [id, def] : wanted) {
    // At least 1, because the modulo below is undefined for zero. An interval of 10s gives a first
    // delay from 0 up to just under 10s.
    const int64_t interval = std::max<int64_t>(def.intervalNs, 1);
    auto probe = std::make_shared<Probe>(io_, agent_, def);
    probe->schedule(Nanos(static_cast<int64_t>(rng_() % static_cast<uint64_t>(interval))));
    probes_.emplace(id, std::move(probe));
  }
}

void CheckRunner::stop() {
  for (auto& [id, p] : probes_) p->stop();
  probes_.clear();
}

}  // namespace devreg
