#include "servers/monitor/monitor.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/exception_text.h"
#include "log/log.h"
#include "metrics/limits.h"
#include "rpc/http/growing_body.h"
#include "rpc/server/any_address.h"
#include "rpc/tls/tls_hello.h"
#include "servers/monitor/diagnostics.h"
#include "servers/monitor/http_text.h"
#include "servers/monitor/log_files.h"
#include "servers/monitor/profiling.h"
#include "servers/monitor/status_page.h"
#if NF_HAVE_TLS
#include "rpc/tls/tls_accept.h"
#endif

namespace monitor {

const char kTraceText[] =
    "Execution traces are not offered by this service.\n"
    "Instead:\n"
    "  /debug/pprof/profile?seconds=N  CPU profile of the whole process over N seconds\n"
    "                                  (gperftools format; read it with google-pprof)\n"
    "  /debug/pprof/symbol             symbol look-up for the addresses in a profile\n"
    "  /debug/pprof/threads            every thread with its state, now\n"
    "  /metrics, /debug/vars, /status  the figures of the job\n";

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogsPrefix = "/logs/";
constexpr std::string_view kProfilePath = "/debug/pprof/profile";
constexpr std::string_view kSymbolPath = "/debug/pprof/symbol";
constexpr int kDefaultProfileSeconds = 30;
// One profile at a time, each at most this long: a caller cannot hold the
// profiler for long.
constexpr int kMaxProfileSeconds = 60;
// Symbol look-ups post their addresses, at most kMaxSymbolAddresses of them
// ("0x" and 16 digits and a '+' each); nothing else has a body.
constexpr uint64_t kBodyLimit = kMaxSymbolAddresses * 20;
constexpr std::string_view kPprofPrefix = "/debug/pprof";
// Accepting again after a failure (descriptors ran out, say) waits this
// long, doubling up to the most.
constexpr auto kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr auto kMostAcceptDelay = std::chrono::milliseconds(1000);
constexpr size_t kAwaitBytes = 1024;

using Request = http::request<rpc::http::GrowingStringBody>;
using metrics::Limit;
using rpc::http::HttpLimits;

void countLimit(Limit limit) {
  metrics::limitHit(metrics::Site::Monitor, limit);
}

struct Reply {
  http::status status = http::status::not_found;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body = "404 page not found\n";
  std::string filePath;
  std::string location;
  bool challenge = false;  // 401: names the scheme the token goes in
};

Reply textReply(http::status status, std::string contentType, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

Reply fromLogReply(LogReply lr) {
  Reply r;
  r.status = static_cast<http::status>(lr.status);
  r.contentType = std::move(lr.contentType);
  r.body = std::move(lr.body);
  r.filePath = std::move(lr.filePath);
  r.location = std::move(lr.location);
  return r;
}

// What every session of one server serves.
struct Served {
  std::filesystem::path logDir;  // empty when no log path was given
  bool profiling = true;
  Access access;
  rpc::http::HttpLimits limits;
  std::shared_ptr<rpc::tls::ServerTls> tls;  // null: plain HTTP only
  bool tlsRequired = false;
  std::chrono::milliseconds tlsHandshakeTimeout{};
  FigureSource figures;
};

// Routes one request.
Reply route(std::string_view target, const Served& served) {
  const std::filesystem::path& logDir = served.logDir;
  std::string_view rawPath = target.substr(0, target.find('?'));
  std::optional<std::string> path = percentDecode(rawPath);
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos ||
      hasDotSegment(*path)) {
    return textReply(http::status::bad_request, "text/plain; charset=utf-8", "invalid URL path\n");
  }
  if (!logDir.empty()) {
    if (*path == "/logs") {
      Reply r = textReply(http::status::moved_permanently, "", "");
      r.location = "/logs/";
      return r;
    }
    // The prefix must be there in the raw form too: an encoded "/logs/" is
    // some other path.
    if (path->starts_with(kLogsPrefix)) {
      if (!rawPath.starts_with(kLogsPrefix)) return Reply{};
      return fromLogReply(serveLogPath(logDir, std::string_view(*path).substr(kLogsPrefix.size())));
    }
  }
  if (*path == kHealthPath) return textReply(http::status::ok, "text/plain; charset=utf-8", "ok\n");
  if (!served.profiling && path->starts_with(kPprofPrefix)) return Reply{};
  if (*path == "/debug/vars") {
    return textReply(http::status::ok, "application/json; charset=utf-8",
                     renderVars(served.figures));
  }
  if (*path == "/metrics") {
    return textReply(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                     renderMetrics(served.figures));
  }
  if (*path == "/debug/pprof") {
    Reply r = textReply(http::status::moved_permanently, "", "");
    r.location = "/debug/pprof/";
    return r;
  }
  if (*path == "/debug/pprof/") {
    return textReply(http::status::ok, "text/html; charset=utf-8", renderPprofIndex());
  }
  if (*path == "/debug/pprof/threads") {
    return textReply(http::status::ok, "text/plain; charset=utf-8", renderThreads());
  }
  if (*path == "/debug/pprof/heap") {
    return textReply(http::status::ok, "text/plain; charset=utf-8", renderHeap());
  }
  if (*path == "/debug/pprof/cmdline") {
    return textReply(http::status::ok, "text/plain; charset=utf-8", renderCmdline());
  }
  if (*path == kSymbolPath) {
    return textReply(http::status::ok, "text/plain; charset=utf-8", symbolCountText());
  }
  if (*path == "/debug/pprof/trace") {
    return textReply(http::status::not_implemented, "text/plain; charset=utf-8", kTraceText);
  }
  if (*path == "/status") {
    return textReply(http::status::ok, "text/html; charset=utf-8", std::string(statusPageHtml()));
  }
  return Reply{};
}

// The value of `name` in the query of `target`, or empty.
std::string_view queryValue(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return {};
}

// The seconds a profile request asks for: kDefaultProfileSeconds when it
// names none, nullopt when the value is not a whole number in range.
std::optional<int> profileSeconds(std::string_view target) {
  std::string_view text = queryValue(target, "seconds");
  if (text.empty()) return kDefaultProfileSeconds;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kMaxProfileSeconds) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

// The connection a session serves: a tcp_stream, whose time-outs bound every
// step, and over it TLS or nothing.
class PlainConnection {
 public:
  static constexpr bool kTls = false;
  explicit PlainConnection(beast::tcp_stream stream) : stream_(std::move(stream)) {}
  beast::tcp_stream& stream() { return stream_; }
  beast::tcp_stream& tcp() { return stream_; }

 private:
  beast::tcp_stream stream_;
};

#if NF_HAVE_TLS
class TlsConnection {
 public:
  static constexpr bool kTls = true;
  using Stream = rpc::tls::TlsStream<beast::tcp_stream>;
  explicit TlsConnection(std::unique_ptr<Stream> tls) : tls_(std::move(tls)) {}
  beast::ssl_stream<beast::tcp_stream>& stream() { return tls_->stream(); }
  beast::tcp_stream& tcp() { return tls_->stream().next_layer(); }

 private:
  std::unique_ptr<Stream> tls_;
};
#endif

template <class Connection>
class Session : public std::enable_shared_from_this<Session<Connection>> {
 public:
  // `firstBytes`: what was read already to tell TLS from plain HTTP.
  Session(Connection connection, std::shared_ptr<const Served> served,
          std::string_view firstBytes = {})
      : connection_(std::move(connection)), served_(std::move(served)) {
    if (firstBytes.empty()) return;  // an empty view's data() may be null
    auto room = buffer_.prepare(firstBytes.size());
    std::memcpy(room.data(), firstBytes.data(), firstBytes.size());
    buffer_.commit(firstBytes.size());
  }

  void start() { awaitRequest(); }

 private:
  // Where the session is; a time-out is counted under it.
  enum class Phase { Idle, Head, Body, Answering };

  using std::enable_shared_from_this<Session<Connection>>::shared_from_this;

  void expireIn(Phase phase, std::chrono::milliseconds after) {
    phase_ = phase;
    connection_.tcp().expires_after(after);
  }

  // Up to the idle limit for the first byte of a request, then the head
  // limit for the head and the body limit for the body.
  void awaitRequest() {
    if (buffer_.size() > 0) return readHeader();
    expireIn(Phase::Idle, served_->limits.idleTimeout);
    connection_.stream().async_read_some(
        buffer_.prepare(kAwaitBytes), [self = shared_from_this()](beast::error_code ec, size_t n) {
          if (ec) return self->fail(ec);
          self->buffer_.commit(n);
          self->readHeader();
        });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(std::min<uint64_t>(kBodyLimit, served_->limits.maxBodyBytes));
    expireIn(Phase::Head, served_->limits.headTimeout);
    http::async_read_header(
        connection_.stream(), buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    expireIn(Phase::Body, served_->limits.bodyTimeout);
    http::async_read(
        connection_.stream(), buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void fail(beast::error_code ec) {
    if (ec == beast::error::timeout) {
      countLimit(phase_ == Phase::Idle   ? Limit::IdleTimeout
                 : phase_ == Phase::Head ? Limit::HeadTimeout
                 : phase_ == Phase::Body ? Limit::BodyTimeout
                                         : Limit::WriteTimeout);
    } else if (ec == http::error::body_limit) {
      countLimit(Limit::MaxFrameBytes);
    }
    close();
  }

  void onRead(beast::error_code ec) {
    if (ec) return fail(ec);
    phase_ = Phase::Answering;
    Request req = parser_->release();
    keepAlive_ = req.keep_alive();
    beast::string_view rawTarget = req.target();
    const std::string_view target(rawTarget.data(), rawTarget.size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (std::optional<Reply> refused = refuse(req, path)) return send(req, std::move(*refused));
    if (req.method() == http::verb::post && path == kSymbolPath && served_->profiling) {
      return send(
          req, textReply(http::status::ok, "text/plain; charset=utf-8", lookupSymbols(req.body())));
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      Reply r = textReply(http::status::method_not_allowed, "text/plain; charset=utf-8",
                          "405 method not allowed\n");
      return send(req, std::move(r));
    }
    if (path == kProfilePath && served_->profiling) return profile(std::move(req), target);
    send(req, route(target, *served_));
  }

  // The answer to a request the monitor does not serve to this caller.
  std::optional<Reply> refuse(const Request& req, std::string_view path) {
    beast::error_code ec;
    const tcp::endpoint local = connection_.tcp().socket().local_endpoint(ec);
    const std::string localAddress = ec ? std::string() : local.address().to_string();
    // A request without Host (HTTP/1.0 tools) is taken as naming the
    // address it came to: browsers, which rebinding goes through, always
    // send one.
    const bool hostGiven = req.find(http::field::host) != req.end();
    const std::string asked =
        localAddress.find(':') == std::string::npos ? localAddress : "[" + localAddress + "]";
    const beast::string_view host = hostGiven ? req[http::field::host] : beast::string_view(asked);
    const beast::string_view auth = req[http::field::authorization];
    switch (judge(served_->access, path, std::string_view(host.data(), host.size()), localAddress,
                  std::string_view(auth.data(), auth.size()))) {
      case Verdict::Allow:
        return std::nullopt;
      case Verdict::ForeignHost:
        return textReply(http::status::misdirected_request, "text/plain; charset=utf-8",
                         "421 this monitor does not answer to that host name\n");
      case Verdict::NoToken: {
        Reply r = textReply(http::status::unauthorized, "text/plain; charset=utf-8",
                            "401 the monitor wants its token: Authorization: Bearer <token>\n");
        r.challenge = true;
        return r;
      }
    }
    return std::nullopt;
  }

  // Samples for the seconds asked, then answers with the profile. The wait
  // is a timer, so the monitor keeps answering meanwhile; a server stopped
  // before the end drops the profile, which stops the sampling.
  void profile(Request req, std::string_view target) {
    std::optional<int> seconds = profileSeconds(target);
    if (!seconds) {
      return send(req, textReply(http::status::bad_request, "text/plain; charset=utf-8",
                                 "seconds must be a whole number from 1 to " +
                                     std::to_string(kMaxProfileSeconds) + "\n"));
    }
    std::string error;
    std::shared_ptr<CpuProfile> running = CpuProfile::start(error);
    if (!running) {
      return send(req, textReply(http::status::service_unavailable, "text/plain; charset=utf-8",
                                 error + "\n"));
    }
    auto timer = std::make_shared<asio::steady_timer>(connection_.tcp().get_executor());
    timer->expires_after(std::chrono::seconds(*seconds));
    // The profile outlasts the idle limit of the connection.
    connection_.tcp().expires_never();
    timer->async_wait(
        [self = shared_from_this(), timer, running, req = std::move(req)](beast::error_code ec) {
          if (ec) return;
          Reply r = textReply(http::status::ok, "application/octet-stream", running->finish());
          self->send(req, std::move(r));
        });
  }

  void send(const Request& req, Reply r) {
    bool head = req.method() == http::verb::head;
    if (!r.filePath.empty()) {
      http::file_body::value_type file;
      beast::error_code ec;
      file.open(r.filePath.c_str(), beast::file_mode::scan, ec);
      if (ec) return send(req, Reply{});
      if (!head) {
        http::response<http::file_body> res(http::status::ok, req.version());
        res.set(http::field::content_type, r.contentType);
        res.body() = std::move(file);
        res.prepare_payload();
        return write(std::move(res));
      }
      http::response<http::empty_body> res(http::status::ok, req.version());
      res.set(http::field::content_type, r.contentType);
      res.content_length(file.size());
      return write(std::move(res));
    }
    if (head) {
      http::response<http::empty_body> res(r.status, req.version());
      fillHeader(res, r);
      res.content_length(r.body.size());
      return write(std::move(res));
    }
    http::response<http::string_body> res(r.status, req.version());
    fillHeader(res, r);
    res.body() = std::move(r.body);
    res.prepare_payload();
    write(std::move(res));
  }

  template <class Message>
  void fillHeader(Message& res, const Reply& r) {
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    if (!r.location.empty()) res.set(http::field::location, r.location);
    if (r.status == http::status::method_not_allowed) res.set(http::field::allow, "GET, HEAD");
    if (r.challenge) res.set(http::field::www_authenticate, "Bearer realm=\"monitor\"");
    if (r.contentType == "application/octet-stream") {
      res.set(http::field::content_disposition, "attachment; filename=\"profile\"");
    }
  }

  template <class Body>
  void write(http::response<Body>&& res) {
    res.keep_alive(keepAlive_);
    auto held = std::make_shared<http::response<Body>>(std::move(res));
    // The peer has the idle limit to take the answer.
    expireIn(Phase::Answering, served_->limits.idleTimeout);
    http::async_write(connection_.stream(), *held,
                      [self = shared_from_this(), held](beast::error_code ec, size_t) {
                        if (ec) return self->fail(ec);
                        if (!self->keepAlive_) return self->close();
                        self->awaitRequest();
                      });
  }

  void close() {
    if constexpr (Connection::kTls) {
      // The peer learns that the answer is whole (close_notify), within the
      // handshake's time.
      if (closing_) return closeTcp();
      closing_ = true;
      connection_.tcp().expires_after(served_->tlsHandshakeTimeout);
      connection_.stream().async_shutdown(
          [self = shared_from_this()](beast::error_code) { self->closeTcp(); });
    } else {
      closeTcp();
    }
  }

  void closeTcp() {
    beast::error_code ignored;
    connection_.tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection_.tcp().close();
  }

  Connection connection_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<rpc::http::GrowingStringBody>> parser_;
  std::shared_ptr<const Served> served_;
  Phase phase_ = Phase::Idle;
  bool keepAlive_ = false;
  bool closing_ = false;
};

// Serves one accepted connection: plain HTTP without TLS configured;
// otherwise its first bytes tell a TLS handshake from plain HTTP, which is
// served too unless TLS is required.
void serveConnection(tcp::socket socket, std::shared_ptr<const Served> served) {
  if (!served->tls) {
    return std::make_shared<Session<PlainConnection>>(
               PlainConnection(beast::tcp_stream(std::move(socket))), served)
        ->start();
  }
  struct First {
    beast::tcp_stream stream;
    std::array<char, 16> bytes;
  };
  auto first = std::make_shared<First>(First{beast::tcp_stream(std::move(socket)), {}});
  first->stream.expires_after(served->limits.idleTimeout);
  first->stream.async_read_some(
      asio::buffer(first->bytes), [first, served](beast::error_code ec, size_t n) {
        if (ec) {
          if (ec == beast::error::timeout) countLimit(Limit::IdleTimeout);
          return;
        }
        first->stream.expires_never();
        const std::string_view head(first->bytes.data(), n);
        if (!rpc::tls::looksLikeTlsHello(head)) {
          if (served->tlsRequired) {
            beast::error_code ignored;
            first->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            first->stream.close();
            return;
          }
          return std::make_shared<Session<PlainConnection>>(
                     PlainConnection(std::move(first->stream)), served, head)
              ->start();
        }
#if NF_HAVE_TLS
        rpc::tls::acceptTls<beast::tcp_stream>(
            *served->tls, std::move(first->stream), std::string(head), served->tlsHandshakeTimeout,
            [served](base::Error error, std::unique_ptr<TlsConnection::Stream> stream) {
              if (error) {
                if (error.kind() == base::Error::Kind::Deadline) countLimit(Limit::ClassifyTimeout);
                return;
              }
              std::make_shared<Session<TlsConnection>>(TlsConnection(std::move(stream)), served)
                  ->start();
            });
#endif
      });
}

class BeastServer : public Server {
 public:
  BeastServer(std::shared_ptr<const Served> served)
      : io_(std::make_unique<asio::io_context>(1)),
        acceptor_(std::make_unique<tcp::acceptor>(asio::make_strand(*io_))),
        retry_(std::make_unique<asio::steady_timer>(*io_)),
        served_(std::move(served)) {}

  ~BeastServer() override { stop(); }

  base::Error listen(const std::string& host, int port) {
    if (port < 0 || port > 65535) return base::Error::failed("monitor: invalid port");
    beast::error_code ec;
    asio::ip::address address = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                             : asio::ip::make_address(host, ec);
    if (ec) {
      // A host name: its first address.
      tcp::resolver resolver(*io_);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) return base::Error::failed("monitor: invalid address " + host);
      address = results.begin()->endpoint().address();
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    if (address.is_unspecified() && address.is_v4()) {
      // Every interface: IPv6 as well as IPv4.
      endpoint = rpc::openAnyAddress(*acceptor_, endpoint.port(), ec);
    } else {
      acceptor_->open(endpoint.protocol(), ec);
    }
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return base::Error::failed("monitor: listen on port " + std::to_string(port) + ": " +
                                 ec.message());
    port_ = acceptor_->local_endpoint().port();
    accept();
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  int port() const override { return port_; }

  void stop() override {
    std::lock_guard lock(stopLock_);
    if (!thread_.joinable()) return;
    io_->stop();
    thread_.join();
    // Dropping the context destroys the pending sessions, which closes their
    // sockets; with the acceptor gone too the port is free again.
    acceptor_.reset();
    retry_.reset();
    io_.reset();
  }

 private:
  // A handler that throws unwinds out of run(): the handler, and with it
  // the session it held, is gone, which closes that connection; the
  // others are served on.
  void serve() {
    for (;;) {
      try {
        io_->run();
        return;
      } catch (...) {
        metrics::handlerFailed(metrics::Site::Monitor);
        try {
          nflog::Release("monitor: a handler failed (%s); its connection was closed",
                         base::currentExceptionText());
        } catch (...) {
        }
      }
    }
  }

  void accept() {
    acceptor_->async_accept(asio::make_strand(*io_), [this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) return retryAccept(ec);
      acceptDelay_ = std::chrono::milliseconds(0);
      serveConnection(std::move(s), served_);
      accept();
    });
  }

  // Out of descriptors the listener stays readable, so accepting at once
  // again would spin; wait, longer each time, until an accept works.
  void retryAccept(const beast::error_code& ec) {
    countLimit(Limit::AcceptBackoff);
    bool first = acceptDelay_.count() == 0;
    acceptDelay_ = first ? kFirstAcceptDelay : std::min(acceptDelay_ * 2, kMostAcceptDelay);
    if (first) nflog::Release("monitor: accept failed (%s); retrying with back-off", ec.message());
    retry_->expires_after(acceptDelay_);
    retry_->async_wait([this](beast::error_code waited) {
      if (waited == asio::error::operation_aborted) return;
      accept();
    });
  }

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> retry_;
  std::chrono::milliseconds acceptDelay_{0};
  std::shared_ptr<const Served> served_;
  std::thread thread_;
  std::mutex stopLock_;
  int port_ = 0;
};

}  // namespace

StartResult Start(const Options& options) {
  auto served = std::make_shared<const Served>(Served{
      .logDir = options.logPath.empty() ? std::filesystem::path() : logDirectory(options.logPath),
      .profiling = options.profiling,
      .access = options.access,
      .limits = options.limits,
      .tls = options.tls,
      .tlsRequired = options.tlsRequired,
      .tlsHandshakeTimeout = options.tlsHandshakeTimeout,
      .figures = options.figures});
  auto server = std::make_unique<BeastServer>(std::move(served));
  if (base::Error err = server->listen(options.host, options.port)) return {nullptr, err};
  return {std::move(server), {}};
}

}  // namespace monitor
