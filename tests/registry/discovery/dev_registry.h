// The development registry, run inside the test process on a free port of
// 127.0.0.1.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent.h"
#include "check_runner.h"
#include "http_server.h"
#include "router.h"
#include "store.h"

namespace rpc::client::testing {

class DevRegistry {
 public:
  // Port 0 picks a free one.
  explicit DevRegistry(uint16_t port = 0) {
    if (auto err = server_.listen("127.0.0.1", port)) throw std::runtime_error(*err);
    tick();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DevRegistry() {
    boost::asio::post(io_, [this] {
      server_.stop();
      runner_.stop();
      timer_.cancel();
      io_.stop();
    });
    thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  uint16_t port() const { return server_.port(); }

 private:
  // Blocking reads end on this tick.
  void tick() {
    timer_.expires_after(std::chrono::milliseconds(20));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      store_.tick();
      tick();
    });
  }

  devreg::SteadyClock clock_;
  // First in, last out: the store's waiting reads hold connections whose
  // sockets belong to this loop.
  boost::asio::io_context io_{1};
  devreg::Store store_{clock_};
  devreg::Agent agent_{clock_, store_.nodeName(), devreg::Router::kDatacenter};
  devreg::CheckRunner runner_{io_, agent_};
  devreg::Router router_{store_, agent_, [this] { runner_.sync(); }};
  devreg::HttpServer server_{io_, router_, false};
  boost::asio::steady_timer timer_{io_};
  std::thread thread_;
};

}  // namespace rpc::client::testing
