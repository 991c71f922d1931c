/*
 * Serves HTTP connections, each running a loop of read header, read body, route and write, which
 * starts over while keep-alive holds. Each asynchronous step holds a shared reference to its
 * connection, and a parked blocking read holds one through its reply callback. The server itself
 * keeps only weak references, which it uses to shut open connections down. The router and the I/O
 * context are held by reference and must outlive their use here.
 */
#include "http_server.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <utility>

namespace devreg {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Large enough that an oversized KV value gets its 413 from the route
// rather than a dropped connection.
constexpr uint64_t kBodyLimit = 64ull * 1024 * 1024;

}  // namespace

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, Router& router, bool logRequests)
      : stream_(std::move(socket)), router_(router), logRequests_(logRequests) {}

  void start() { read(); }

  // Drops a parked blocking read (the store lets go of this connection) and
  // closes the socket.
  void shut() {
    // Moved to a local first, so that the member is already empty while the cancel runs. A
    // moved-from std::function has no specified state, hence the explicit null.
    if (auto cancel = std::move(cancel_)) {
      cancel_ = nullptr;
      cancel();
    }
    close();
  }

 private:
  void read() {
    // A parser serves one message only, so each request gets a new one. buffer_ stays, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->onHeader();
                            });
  }

  // Clients that announce a body with "Expect: 100-continue" (curl does for
  // larger ones) would otherwise stall until their own timeout.
  void onHeader() {
    const auto& header = parser_->get();
    if (!beast::iequals(header[http::field::expect], "100-continue")) return readBody();
    // Beast writes from the message it is given, so the handler captures it to keep it alive until
    // the write ends.
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                   header.version());
    http::async_write(stream_, *cont,
                      [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->readBody();
                      });
  }

  void readBody() {
    // A request without a body is complete after its header, so there is nothing more to read.
    if (parser_->is_done()) return onRequest();
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->close();
                       self->onRequest();
                     });
  }

  void onRequest() {
    http::request<http::string_body> req = parser_->release();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Taken before the body is moved out below, because for a string body the size comes from the
    // body itself.
    if (auto len = req.payload_size()) r.contentLength = *len;
    r.body = std::move(req.body());
    keepAlive_ = req.keep_alive();
    version_ = req.version();
    if (logRequests_) requestLine_ = r.method + " " + r.target;

    inHandle_ = true;
    pendingReply_.reset();
    cancel_ = router_.handle(r, [self = shared_from_this()](Reply reply) {
      // A reply given while handle() still runs is set aside, because cancel_ is assigned only
      // when handle() returns. Writing at once would let that assignment overwrite the state
      // write() had cleared.
      if (self->inHandle_) {
        self->pendingReply_ = std::move(reply);
        return;
      }
      // A later reply comes from wherever the watch fires, so it is posted to the stream's
      // executor, where the connection's state is used.
      asio::post(self->stream_.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->write(std::move(reply)); });
    });
    inHandle_ = false;
    if (pendingReply_) {
      write(std::move(*pendingReply_));
    } else {
      // Nothing else is pending on the socket during the wait, so without this a hang-up would go
      // unnoticed until the reply is written.
      watchHangUp();
    }
  }

  // While a blocking read waits, a readable socket with nothing to read
  // means the client hung up: drop the read.
  void watchHangUp() {
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  // An empty cancel_ means the read was answered or dropped in the
                                  // meantime, so the socket is no longer this handler's concern.
                                  if (ec || !self->cancel_) return;
                                  beast::error_code aec;
                                  if (self->stream_.socket().available(aec) == 0 || aec) {
                                    auto cancel = std::move(self->cancel_);
                                    self->cancel_ = nullptr;
                                    cancel();
                                    self->close();
                                  }
                                });
  }

  void write(Reply reply) {
    // The read has been answered, so its cancel is discarded uncalled. Cancelling the socket ends
    // the wait from watchHangUp() before the write starts.
    if (cancel_) {
      cancel_ = nullptr;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    // shut() or a hang-up may have closed the socket between the posting of the reply and this
    // call; the reply is then dropped.
    if (!stream_.socket().is_open()) return;
    if (logRequests_)
      writeLine("devregistry: " + requestLine_ + " " + std::to_string(reply.status));
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version_);
    for (auto& [name, value] : reply.headers) res->set(name, value);
    res->body() = std::move(reply.body);
    res->keep_alive(keepAlive_);
    // Sets the length header from the body, so it has to come after the body is in place.
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !self->keepAlive_) return self->close();
                        self->read();
                      });
  }

  // Errors are ignored, so closing a connection that is already closed does no harm.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Router& router_;
  bool logRequests_;
  bool keepAlive_ = true;
  unsigned version_ = 11;
  // True only while router_.handle() is on the stack.
  bool inHandle_ = false;
  std::optional<Reply> pendingReply_;
  // Set while a blocking read is parked; an empty one means there is nothing to drop.
  Cancel cancel_;
  std::string requestLine_;
};

void writeLine(const std::string& line) {
  // Joined with its newline first, so that one fwrite call puts out the whole line.
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

HttpServer::HttpServer(asio::io_context& io, Router& router, bool logRequests)
    : io_(io), router_(router), logRequests_(logRequests), acceptor_(io) {}

HttpServer::~HttpServer() {
  stop();
}

std::optional<std::string> HttpServer::listen(const std::string& address, uint16_t port) {
  beast::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  if (ec) return "invalid address " + address + ": " + ec.message();
  const tcp::endpoint ep(addr, port);
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec holds the first failure for the
  // message below.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
  accept();
  return std::nullopt;
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  // Gives 0 when the acceptor is not open. After listening on port 0 it gives the port the system
  // chose.
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::stop() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->shut();
  }
  connections_.clear();
}

void HttpServer::accept() {
  acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
    // Must return before touching this: the abort from stop() may be delivered after the server is
    // destroyed.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<HttpConnection>(std::move(socket), router_, logRequests_);
      // Entries of finished connections are cleared at each accept, which keeps the list from
      // growing with every client served.
      std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
      connections_.push_back(connection);
      connection->start();
    }
    // Reached after other accept errors too, so one failed accept does not end the service.
    accept();
  });
}

}  // namespace devreg
