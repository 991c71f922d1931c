/*
 * Serves one HTTP/1.1 connection as a chain of asynchronous steps: await a first byte, read the
 * head, read the body, call the handler, write its answer, then await the next request or drain
 * and close. A pending completion handler or responder holds a shared_ptr to the connection and so
 * keeps it alive. Each timed step records its phase along with its deadline, so that a time-out is
 * counted under the right limit. The handler may answer on another thread, so its answer is posted
 * to the stream's executor before it touches the connection.
 */
#include "rpc/http/http_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#if NF_HAVE_TLS
#include <boost/beast/ssl/ssl_stream.hpp>
#endif
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "metrics/figures.h"
#include "metrics/limits.h"
#include "rpc/http/growing_body.h"
#include "rpc/http/handler_guard.h"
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
// What one read asks for while waiting for a request to begin.
constexpr size_t kAwaitBytes = 4096;

using base::nowNanos;

// What a connection reads and writes: a tcp_stream, whose time-outs bound
// every step, and over it TLS or nothing.
class PlainLink {
 public:
  // finish() branches on this at compile time, because a tcp_stream has no async_shutdown() to
  // call.
  static constexpr bool kTls = false;
  explicit PlainLink(tcp::socket socket) : stream_(std::move(socket)) {}
  beast::tcp_stream& stream() { return stream_; }
  beast::tcp_stream& lowest() { return stream_; }

 private:
  beast::tcp_stream stream_;
};

#if NF_HAVE_TLS
class TlsLink {
 public:
  static constexpr bool kTls = true;
  explicit TlsLink(std::unique_ptr<PortStream::Tls> tls) : tls_(std::move(tls)) {}
  beast::ssl_stream<beast::tcp_stream>& stream() { return tls_->stream(); }
  beast::tcp_stream& lowest() { return tls_->stream().next_layer(); }

 private:
  std::unique_ptr<PortStream::Tls> tls_;
};
#endif

template <class Link>
class Connection : public std::enable_shared_from_this<Connection<Link>> {
 public:
  // The limits are copied here, so a later setLimits() on the handler does not reach this
  // connection. The initialisers read handler_, which must stay declared before the members made
  // from it.
  Connection(Link link, std::shared_ptr<HttpHandler> handler)
      : link_(std::move(link)),
        handler_(std::move(handler)),
        limits_(handler_->limits()),
        site_(metrics::siteOf(handler_->door())),
        open_(handler_->door()),
        detached_(std::make_shared<DetachedCalls>(limits_.maxDetachedCalls)) {
    auto info = std::make_shared<ConnectionInfo>(connectionInfoOf(link_.lowest().socket()));
    info->door = handler_->door();
    info_ = std::move(info);
  }

  // Puts the bytes read earlier ahead of what the socket still holds. With 40 recorded bytes
  // awaitRequest() goes straight to the head; with none it waits under the idle limit.
  void start(const std::string& recorded) {
    auto space = buffer_.prepare(recorded.size());
    asio::buffer_copy(space, asio::buffer(recorded));
    buffer_.commit(recorded.size());
    guarded([&] { awaitRequest(); });
  }

 private:
  using std::enable_shared_from_this<Connection<Link>>::shared_from_this;

  // Where a connection is; a timer that fires is counted under it.
  enum class Phase { Idle, Head, Body, Handling, Writing, Draining };

  // Runs one step of the connection; a throw ends the connection, never the
  // I/O thread that runs it.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (...) {
      reportHandlerFailure(site_, peerOf(info_));
      close();
    }
  }

  // Phase and deadline are set together because timedOut() goes by phase_ alone. The deadline
  // bounds operations started after this call, so it must come before the read or write it is
  // meant for.
  void expireIn(Phase phase, std::chrono::milliseconds after) {
    phase_ = phase;
    link_.lowest().expires_after(after);
  }

  // Waits, up to the idle limit, for the first byte of the next request.
  void awaitRequest() {
    // Bytes left over may already be a whole pipelined request. Waiting for more would then stall,
    // since its sender may send nothing further until it is answered.
    if (buffer_.size() > 0) return readHeader();
    expireIn(Phase::Idle, limits_.idleTimeout);
    link_.stream().async_read_some(buffer_.prepare(kAwaitBytes),
                                   [self = shared_from_this()](beast::error_code ec, size_t n) {
                                     self->guarded([&] {
                                       if (ec) return self->fail(ec);
                                       self->buffer_.commit(n);
                                       self->readHeader();
                                     });
                                   });
  }

  void readHeader() {
    // A parser takes a single message, so each request gets a new one, and the limits have to be
    // set on it again before it reads.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser_->body_limit(limits_.maxBodyBytes);
    expireIn(Phase::Head, limits_.headTimeout);
    bhttp::async_read_header(link_.stream(), buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->guarded([&] { self->onHeader(ec); });
                             });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    expireIn(Phase::Body, limits_.bodyTimeout);
    const auto& head = parser_->get();
    // A peer that sent this header may hold its body back until it sees the interim answer. If the
    // parser is done there is no body to ask for, and the line is left out.
    if (!parser_->is_done() && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      asio::async_write(link_.stream(), asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          self->guarded([&] {
                            if (ec) return self->close();
                            self->readBody();
                          });
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(link_.stream(), buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->guarded([&] { self->onRequest(ec); });
                      });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return fail(ec);
    // The handler may take as long as its call does.
    phase_ = Phase::Handling;
    link_.lowest().expires_never();
    bhttp::request<GrowingStringBody> message = parser_->release();
    parser_.reset();
    // The answer may come after this function has returned and the message is gone, so what
    // write() needs to know of the request is kept in members.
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
    request.detached = detached_;
    // The responder holds the connection open until the handler answers or drops it. Posting also
    // means that write() never runs inside handle(), even when the handler answers at once.
    handler_->handle(std::move(request), [self = shared_from_this()](HttpResponse response) {
      auto executor = self->link_.lowest().get_executor();
      asio::post(executor, [self = std::move(self), response = std::move(response)]() mutable {
        self->guarded([&] { self->write(std::move(response)); });
      });
    });
  }

  void write(HttpResponse answer) {
    if (answer.closeAfter) keepAlive_ = false;
    response_.emplace(static_cast<bhttp::status>(answer.status), version_);
    for (auto& [name, value] : answer.headers) response_->insert(name, value);
    response_->body() = std::move(answer.body);
    response_->keep_alive(keepAlive_);
    // Content-Length is taken from the body here, so the body may be cleared only afterwards: HEAD
    // for a 22-byte answer gets Content-Length 22 and no body.
    response_->prepare_payload();
    if (isHead_) response_->body().clear();
    expireIn(Phase::Writing, limits_.idleTimeout);
    bhttp::async_write(link_.stream(), *response_,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         self->guarded([&] { self->onWritten(ec); });
                       });
  }

  void onWritten(beast::error_code ec) {
    response_.reset();
    if (ec) return fail(ec);
    if (!keepAlive_) return finish();
    // Notifications still running hold the next request back.
    phase_ = Phase::Handling;
    link_.lowest().expires_never();
    // With a bound of 32, the next request is read while 31 calls run on but not while 32 do.
    if (detached_->running() < limits_.maxDetachedCalls) return awaitRequest();
    metrics::limitHit(site_, metrics::Limit::ReplyBacklog);
    // The waiting connection is held by its own detached calls until one of
    // them finishes and lets it read on.
    detached_->whenBelowBound([self = shared_from_this()] {
      asio::post(self->link_.lowest().get_executor(),
                 [self] { self->guarded([&] { self->awaitRequest(); }); });
    });
  }

  void fail(beast::error_code ec) {
    if (ec == beast::error::timeout) return timedOut();
    static const auto& httpErrors = beast::error_code(bhttp::error::end_of_stream).category();
    // Parser errors are told from socket and TLS errors by their category, and only they get an
    // answer. A peer that left, even in the middle of a message, gets none, and while an answer is
    // being written a second one would mix with it.
    if (ec.category() != httpErrors || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message || phase_ == Phase::Writing) {
      return close();
    }
    // No request was parsed to take these from. isHead_ may still be true from the request before,
    // which would strip the body from this answer.
    keepAlive_ = false;
    isHead_ = false;
    version_ = 11;
    HttpResponse answer;
    if (ec == bhttp::error::header_limit) {
      answer.status = 431;
      answer.body = "Request Header Fields Too Large\n";
    } else if (ec == bhttp::error::body_limit) {
      metrics::limitHit(site_, metrics::Limit::MaxFrameBytes);
      answer.status = 413;
      answer.body = "Payload Too Large\n";
    } else {
      answer.status = 400;
      answer.body = "Bad Request\n";
    }
    answer.set("Content-Type", "text/plain; charset=utf-8");
    write(std::move(answer));
  }

  void timedOut() {
    switch (phase_) {
      case Phase::Idle:
        metrics::limitHit(site_, metrics::Limit::IdleTimeout);
        break;
      case Phase::Head:
        metrics::limitHit(site_, metrics::Limit::HeadTimeout);
        break;
      case Phase::Body:
        metrics::limitHit(site_, metrics::Limit::BodyTimeout);
        break;
      case Phase::Writing:
        metrics::limitHit(site_, metrics::Limit::WriteTimeout);
        break;
      // Neither is counted: no deadline runs while the handler works, and when draining starts the
      // answer has already been written.
      case Phase::Handling:
      case Phase::Draining:
        break;
    }
    close();
  }

  // No more answers: stop sending, then read until the peer closes, for as
  // long as a body may take.
  void finish() {
    expireIn(Phase::Draining, limits_.bodyTimeout);
    if constexpr (Link::kTls) {
      // The TLS close message tells the peer the answer is whole; the
      // shutdown then reads (and drops) until the peer's own close.
      link_.stream().async_shutdown(
          [self = shared_from_this()](beast::error_code) { self->close(); });
      return;
    }
    boost::system::error_code ignored;
    // Only the sending side is shut, so the peer sees the end of the answers while its remaining
    // bytes can still be read. An error here needs no care, as the read in drain() will meet it
    // too.
    link_.lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

  void drain() {
    // The total is checked before a read, so it can pass the limit by less than one read: at
    // 262,143 bytes one more read of up to 4096 still starts. The deadline set in finish() covers
    // all the reads together.
    if (drained_ >= kDrainLimit) return close();
    drainBuffer_.resize(4096);
    link_.stream().async_read_some(asio::buffer(drainBuffer_),
                                   [self = shared_from_this()](beast::error_code ec, size_t n) {
                                     if (ec) return self->close();
                                     self->drained_ += n;
                                     self->guarded([&] { self->drain(); });
                                   });
  }

  void close() {
    boost::system::error_code ignored;
    // Closing makes operations still pending complete with an error, so their handlers run and let
    // go of the connection. Closing a socket twice does no harm.
    link_.lowest().socket().close(ignored);
  }

  Link link_;
  std::shared_ptr<HttpHandler> handler_;
  const HttpLimits limits_;
  const metrics::Site site_;
  metrics::OpenConnection open_;
  std::shared_ptr<const ConnectionInfo> info_;
  std::shared_ptr<DetachedCalls> detached_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<GrowingStringBody>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  Phase phase_ = Phase::Idle;
  bool keepAlive_ = true;
  bool isHead_ = false;
  unsigned version_ = 11;
  std::string drainBuffer_;
  size_t drained_ = 0;
};

}  // namespace

// The shared_ptr made here ends with this call; from then on the operation begun by start() keeps
// the connection alive. The link type is picked once, by whether the stream is encrypted.
void serveHttpConnection(PortStream stream, std::string recorded,
                         std::shared_ptr<HttpHandler> handler) {
#if NF_HAVE_TLS
  if (stream.encrypted()) {
    auto connection =
        std::make_shared<Connection<TlsLink>>(TlsLink(stream.releaseTls()), std::move(handler));
    return connection->start(recorded);
  }
#endif
  auto connection = std::make_shared<Connection<PlainLink>>(PlainLink(std::move(stream.socket())),
                                                            std::move(handler));
  connection->start(recorded);
}

}  // namespace rpc::http
