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
#include <vector>

#include "router.h"

namespace devreg {

class HttpConnection;

// Every member runs on the I/O thread, or while that thread is not running.
class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, Router& router, bool logRequests);
  // Stops, as stop() does.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting; the error text on failure.
  std::optional<std::string> listen(const std::string& address, uint16_t port);
  uint16_t port() const;
  // Stops accepting and closes every open connection, dropping the blocking
  // reads parked in the store for them: afterwards nothing outside the I/O
  // context holds a socket of it, so the store may outlive the context.
  void stop();

 private:
  void accept();

  boost::asio::io_context& io_;
  Router& router_;
  bool logRequests_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<HttpConnection>> connections_;
};

// Writes one whole line to stdout and flushes it.
void writeLine(const std::string& line);

}  // namespace devreg
