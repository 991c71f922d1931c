// The registry's HTTP/1.1 server: keep-alive connections on one io_context
// thread, requests handed to the Router, a waiting blocking read dropped when
// its client hangs up.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "router.h"

namespace devreg {

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, Router& router, bool logRequests);

  // Binds and starts accepting; the error text on failure.
  std::optional<std::string> listen(const std::string& address, uint16_t port);
  uint16_t port() const;
  void stop();

 private:
  void accept();

  boost::asio::io_context& io_;
  Router& router_;
  bool logRequests_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// Writes one whole line to stdout and flushes it.
void writeLine(const std::string& line);

}  // namespace devreg
