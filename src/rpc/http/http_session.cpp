/*
 * Serves one HTTP connection, plain or TLS, under limits and counters handed in as rules. Its
 * steps form a loop of awaiting, reading head and body, handling and writing, which ends in a
 * drain and a close. Whatever is still pending, be it a read, a write, a responder or a wait for
 * detached calls, shares ownership of the session. The parser and the answer are members because
 * the library works on them after the step that started it has returned. An answer is sent either
 * from a string or from a file opened at the time of writing.
 */
#include "rpc/http/http_session.h"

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
#include <type_traits>

#include "base/clock.h"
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

// In a visit() step decltype(stream) is a reference type, so the reference is stripped before the
// comparison; without that this would be false for both streams.
template <class Stream>
constexpr bool kIsPlain = std::is_same_v<std::remove_cvref_t<Stream>, beast::tcp_stream>;

// What a session reads and writes: a tcp_stream, whose time-outs bound every
// step, and over it TLS or nothing. visit() hands the step the stream to use.
class Link {
 public:
  // Exactly one of plain_ and tls_ is set from here on, and tcp() and visit() rely on it.
  explicit Link(PortStream stream) {
#if NF_HAVE_TLS
    if (stream.encrypted()) {
      tls_ = stream.releaseTls();
      return;
    }
#endif
    plain_.emplace(std::move(stream.socket()));
  }

  beast::tcp_stream& tcp() {
#if NF_HAVE_TLS
    if (tls_) return tls_->stream().next_layer();
#endif
    return *plain_;
  }

  // The step is compiled for both stream types, so code that suits only one needs an if constexpr,
  // as in finish(). It runs before visit() returns and may therefore capture by reference;
  // completion handlers started in it run later and must not.
  template <class Step>
  void visit(Step&& step) {
#if NF_HAVE_TLS
    if (tls_) return step(tls_->stream());
#endif
    step(*plain_);
  }

 private:
  std::optional<beast::tcp_stream> plain_;  // empty under TLS
#if NF_HAVE_TLS
  std::unique_ptr<PortStream::Tls> tls_;
#endif
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(PortStream stream, std::shared_ptr<HttpHandler> handler, const SessionRules& rules)
      : link_(std::move(stream)),
        handler_(std::move(handler)),
        rules_(rules),
        detached_(std::make_shared<DetachedCalls>(rules_.limits.maxDetachedCalls)) {
    auto info = std::make_shared<ConnectionInfo>(connectionInfoOf(link_.tcp().socket()));
    // Rules without a door leave the session out of the open connections, and the info keeps its
    // default door.
    if (rules_.door) {
      info->door = *rules_.door;
      open_.emplace(rules_.figures, *rules_.door);
    }
    info_ = std::move(info);
  }

  void start(const std::string& recorded) {
    // Room is reserved, filled and then committed; only the commit makes the bytes visible to the
    // parser. An empty string leaves the buffer empty, and the session starts by waiting.
    auto space = buffer_.prepare(recorded.size());
    asio::buffer_copy(space, asio::buffer(recorded));
    buffer_.commit(recorded.size());
    guarded([&] { awaitRequest(); });
  }

 private:
  // Where a session is; a timer that fires is counted under it.
  enum class Phase { Idle, Head, Body, Handling, Writing, Draining };

  // Runs one step of the session; a throw ends the connection, never the
  // I/O thread that runs it.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (...) {
      reportHandlerFailure(rules_.figures, rules_.site, peerOf(info_));
      close();
    }
  }

  void countLimit(metrics::Limit limit) const { rules_.figures.limitHit(rules_.site, limit); }

  // Must come before the operation it bounds is started, since a deadline applies to what begins
  // after it.
  void expireIn(Phase phase, std::chrono::milliseconds after) {
    phase_ = phase;
    link_.tcp().expires_after(after);
  }

  void expireNever(Phase phase) {
    phase_ = phase;
    link_.tcp().expires_never();
  }

  // Waits, up to the idle limit, for the first byte of the next request.
  void awaitRequest() {
    if (buffer_.size() > 0) return readHeader();
    expireIn(Phase::Idle, rules_.limits.idleTimeout);
    link_.visit([&](auto& stream) {
      stream.async_read_some(buffer_.prepare(kAwaitBytes),
                             [self = shared_from_this()](beast::error_code ec, size_t n) {
                               self->guarded([&] {
                                 if (ec) return self->fail(ec);
                                 // The read filled reserved space only, so without this the parser
                                 // would miss the first bytes of the request.
                                 self->buffer_.commit(n);
                                 self->readHeader();
                               });
                             });
    });
  }

  void readHeader() {
    // Parsers cannot be used for a second message. The buffer does live on, as it may already hold
    // the start of the request that follows.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(rules_.headerLimit));
    parser_->body_limit(rules_.limits.maxBodyBytes);
    expireIn(Phase::Head, rules_.limits.headTimeout);
    link_.visit([&](auto& stream) {
      bhttp::async_read_header(stream, buffer_, *parser_,
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 self->guarded([&] { self->onHeader(ec); });
                               });
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    // One deadline covers the interim answer and the body together, because readBody() does not
    // set a new one.
    expireIn(Phase::Body, rules_.limits.bodyTimeout);
    const auto& head = parser_->get();
    if (!parser_->is_done() && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      link_.visit([&](auto& stream) {
        asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->guarded([&] {
                              if (ec) return self->close();
                              self->readBody();
                            });
                          });
      });
      return;
    }
    readBody();
  }

  void readBody() {
    link_.visit([&](auto& stream) {
      // Goes on with the parser that read the head. For a request without a body it completes with
      // nothing more to read, so both kinds arrive in onRequest().
      bhttp::async_read(stream, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          self->guarded([&] { self->onRequest(ec); });
                        });
    });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return fail(ec);
    // The handler may take as long as its call does.
    expireNever(Phase::Handling);
    bhttp::request<GrowingStringBody> message = parser_->release();
    parser_.reset();
    // Combines the version with the Connection header: HTTP/1.1 stays open unless the peer asked
    // for a close, HTTP/1.0 closes unless it asked to keep the connection.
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
    // May be called on any thread, so it touches nothing but the executor and posts the rest. A
    // throw from handle() itself is caught by the guarded() around this step and closes the
    // connection.
    handler_->handle(std::move(request), [self = shared_from_this()](HttpResponse response) {
      auto executor = self->link_.tcp().get_executor();
      asio::post(executor, [self = std::move(self), response = std::move(response)]() mutable {
        self->guarded([&] { self->write(std::move(response)); });
      });
    });
  }

  template <class Message>
  void fill(Message& message, HttpResponse& answer) {
    // insert() adds to fields of the same name instead of replacing them, so a name listed twice
    // by the handler is sent twice.
    for (auto& [name, value] : answer.headers) message.insert(name, value);
    message.keep_alive(keepAlive_);
  }

  void write(HttpResponse answer) {
    if (answer.closeAfter) keepAlive_ = false;
    if (!answer.file.empty()) return writeFile(std::move(answer));
    auto& response = response_.emplace(static_cast<bhttp::status>(answer.status), version_);
    fill(response, answer);
    response.body() = std::move(answer.body);
    response.prepare_payload();
    // Cleared after prepare_payload(), so a HEAD request still learns the length the body would
    // have had.
    if (isHead_) response.body().clear();
    send(response);
  }

  // The body is the file as it is now, read while it is written.
  void writeFile(HttpResponse answer) {
    bhttp::file_body::value_type file;
    beast::error_code ec;
    // Opened before any part of the answer is built, so a failure can still become a 404.
    file.open(answer.file.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      // Gone since the handler looked.
      HttpResponse missing;
      missing.status = 404;
      missing.set("Content-Type", "text/plain; charset=utf-8");
      missing.body = "404 page not found\n";
      // This answer names no file, so write() sends its string body and does not come back here.
      return write(std::move(missing));
    }
    // HEAD needs only the file's size: for 5000 bytes the header says 5000 and the body stays
    // empty. The length is set by hand because prepare_payload() would take it from the empty
    // body.
    if (isHead_) {
      auto& response = response_.emplace(static_cast<bhttp::status>(answer.status), version_);
      fill(response, answer);
      response.content_length(file.size());
      return send(response);
    }
    auto& response = fileResponse_.emplace(static_cast<bhttp::status>(answer.status), version_);
    fill(response, answer);
    response.body() = std::move(file);
    response.prepare_payload();
    send(response);
  }

  template <class Message>
  void send(Message& message) {
    // The peer has the idle limit to take the answer.
    expireIn(Phase::Writing, rules_.limits.idleTimeout);
    link_.visit([&](auto& stream) {
      // Reads from the message until it completes, so the caller must pass one of the two response
      // members and not a local.
      bhttp::async_write(stream, message,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                           self->guarded([&] { self->onWritten(ec); });
                         });
    });
  }

  void onWritten(beast::error_code ec) {
    // Only one of the two was filled. Resetting frees the body or closes the file before the
    // session may sit idle for a long time.
    response_.reset();
    fileResponse_.reset();
    if (ec) return fail(ec);
    if (!keepAlive_) return finish();
    // Notifications still running hold the next request back.
    expireNever(Phase::Handling);
    if (detached_->running() < rules_.limits.maxDetachedCalls) return awaitRequest();
    countLimit(metrics::Limit::ReplyBacklog);
    // The waiting session is held by its own detached calls until one of
    // them finishes and lets it read on.
    detached_->whenBelowBound([self = shared_from_this()] {
      // Posted so that the next read starts on the stream's executor, whichever thread reported
      // the free place.
      asio::post(self->link_.tcp().get_executor(),
                 [self] { self->guarded([&] { self->awaitRequest(); }); });
    });
  }

  void fail(beast::error_code ec) {
    if (ec == beast::error::timeout) return timedOut();
    // Any error of the HTTP library carries this category; comparing with it separates a malformed
    // request from a broken connection.
    static const auto& httpErrors = beast::error_code(bhttp::error::end_of_stream).category();
    if (ec.category() != httpErrors || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message || phase_ == Phase::Writing) {
      return close();
    }
    // After a parse error the start of the next request cannot be found, so the connection has to
    // end with this answer.
    keepAlive_ = false;
    isHead_ = false;
    version_ = 11;
    HttpResponse answer;
    if (ec == bhttp::error::header_limit) {
      answer.status = 431;
      answer.body = "Request Header Fields Too Large\n";
    } else if (ec == bhttp::error::body_limit) {
      countLimit(metrics::Limit::MaxFrameBytes);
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
        countLimit(metrics::Limit::IdleTimeout);
        break;
      case Phase::Head:
        countLimit(metrics::Limit::HeadTimeout);
        break;
      case Phase::Body:
        countLimit(metrics::Limit::BodyTimeout);
        break;
      case Phase::Writing:
        countLimit(metrics::Limit::WriteTimeout);
        break;
      // No deadline is set while handling, and one that passes while draining cuts off input that
      // would be dropped anyway.
      case Phase::Handling:
      case Phase::Draining:
        break;
    }
    close();
  }

  // No more answers: stop sending, then read until the peer closes, for as
  // long as a body may take.
  void finish() {
    expireIn(Phase::Draining, rules_.limits.bodyTimeout);
    link_.visit([&](auto& stream) {
      if constexpr (kIsPlain<decltype(stream)>) {
        boost::system::error_code ignored;
        // The peer reads the end of the stream after the answer, while this side can still take in
        // what it sends.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drain();
      } else {
        // The TLS close message tells the peer the answer is whole; the
        // shutdown then reads (and drops) until the peer's own close.
        stream.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
      }
    });
  }

  void drain() {
    // Checked between reads of at most 4096 bytes, so a peer that keeps sending is cut off shortly
    // after the limit. The deadline is not renewed for each read.
    if (drained_ >= kDrainLimit) return close();
    drainBuffer_.resize(4096);
    link_.visit([&](auto& stream) {
      stream.async_read_some(asio::buffer(drainBuffer_),
                             [self = shared_from_this()](beast::error_code ec, size_t n) {
                               if (ec) return self->close();
                               self->drained_ += n;
                               self->guarded([&] { self->drain(); });
                             });
    });
  }

  void close() {
    boost::system::error_code ignored;
    link_.tcp().socket().close(ignored);
  }

  Link link_;
  std::shared_ptr<HttpHandler> handler_;
  const SessionRules rules_;
  std::optional<OpenConnection> open_;
  std::shared_ptr<const ConnectionInfo> info_;
  std::shared_ptr<DetachedCalls> detached_;
  // Kept across requests, because a read may take in bytes that belong to the next one.
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<GrowingStringBody>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::optional<bhttp::response<bhttp::file_body>> fileResponse_;
  Phase phase_ = Phase::Idle;
  bool keepAlive_ = true;
  bool isHead_ = false;
  unsigned version_ = 11;
  std::string drainBuffer_;
  size_t drained_ = 0;
};

}  // namespace

// The limits are read at the time of this call, so they must have been set on the handler before
// it.
SessionRules doorRules(const HttpHandler& handler, const ServerFigures& figures) {
  return SessionRules{.limits = handler.limits(),
                      .headerLimit = kHeaderLimit,
                      .site = metrics::siteOf(handler.door()),
                      .figures = figures,
                      .door = handler.door()};
}

void serveHttpSession(PortStream stream, std::string recorded, std::shared_ptr<HttpHandler> handler,
                      const SessionRules& rules) {
  // No owner is kept here: the session lives on through the operation that start() begins and ends
  // when the last pending one lets go.
  std::make_shared<Session>(std::move(stream), std::move(handler), rules)->start(recorded);
}

}  // namespace rpc::http
