#include "rpc/http/http_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "metrics/figures.h"
#include "rpc/server/connection_info.h"

namespace rpc::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// After an error answer the rest of what the peer sent is read and dropped,
// up to this much, so that closing does not reset the answer away.
constexpr size_t kDrainLimit = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using base::nowNanos;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<HttpHandler> handler)
      : socket_(std::move(socket)), handler_(std::move(handler)), open_(handler_->door()) {
    auto info = std::make_shared<ConnectionInfo>(connectionInfoOf(socket_));
    info->door = handler_->door();
    info_ = std::move(info);
  }

  void start(const std::string& recorded) {
    auto space = buffer_.prepare(recorded.size());
    asio::buffer_copy(space, asio::buffer(recorded));
    buffer_.commit(recorded.size());
    readHeader();
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser_->body_limit(kBodyLimit);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    const auto& head = parser_->get();
    if (!parser_->is_done() && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return fail(ec);
    bhttp::request<bhttp::string_body> message = parser_->release();
    parser_.reset();
    keepAlive_ = message.keep_alive();
    isHead_ = message.method() == bhttp::verb::head;
    version_ = message.version();

    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.headers.reserve(8);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.connection = info_;
    request.readTime = nowNanos();
    handler_->handle(std::move(request), [self = shared_from_this()](HttpResponse response) {
      auto executor = self->socket_.get_executor();
      asio::post(executor, [self = std::move(self), response = std::move(response)]() mutable {
        self->write(std::move(response));
      });
    });
  }

  void write(HttpResponse answer) {
    response_.emplace(static_cast<bhttp::status>(answer.status), version_);
    for (auto& [name, value] : answer.headers) response_->insert(name, value);
    response_->body() = std::move(answer.body);
    response_->keep_alive(keepAlive_);
    response_->prepare_payload();
    if (isHead_) response_->body().clear();
    bhttp::async_write(socket_, *response_,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         self->response_.reset();
                         if (ec) return self->close();
                         if (self->keepAlive_) return self->readHeader();
                         self->finish();
                       });
  }

  void fail(beast::error_code ec) {
    static const auto& httpErrors = beast::error_code(bhttp::error::end_of_stream).category();
    if (ec.category() != httpErrors || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message) {
      return close();
    }
    keepAlive_ = false;
    isHead_ = false;
    version_ = 11;
    HttpResponse answer;
    if (ec == bhttp::error::header_limit) {
      answer.status = 431;
      answer.body = "Request Header Fields Too Large\n";
    } else if (ec == bhttp::error::body_limit) {
      answer.status = 413;
      answer.body = "Payload Too Large\n";
    } else {
      answer.status = 400;
      answer.body = "Bad Request\n";
    }
    answer.set("Content-Type", "text/plain; charset=utf-8");
    write(std::move(answer));
  }

  // No more answers: stop sending, then read until the peer closes.
  void finish() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

  void drain() {
    if (drained_ >= kDrainLimit) return close();
    drainBuffer_.resize(4096);
    socket_.async_read_some(asio::buffer(drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->drained_ += n;
                              self->drain();
                            });
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  std::shared_ptr<HttpHandler> handler_;
  metrics::OpenConnection open_;
  std::shared_ptr<const ConnectionInfo> info_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  bool keepAlive_ = true;
  bool isHead_ = false;
  unsigned version_ = 11;
  std::string drainBuffer_;
  size_t drained_ = 0;
};

}  // namespace

void serveHttpConnection(tcp::socket socket, std::string recorded,
                         std::shared_ptr<HttpHandler> handler) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(handler));
  connection->start(recorded);
}

}  // namespace rpc::http
