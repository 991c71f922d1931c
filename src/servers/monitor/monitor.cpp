#include "servers/monitor/monitor.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "base/exception_text.h"
#include "base/url_query.h"
#include "log/log.h"
#include "metrics/limits.h"
#include "rpc/http/http_session.h"
#include "rpc/server/any_address.h"
#include "rpc/server/port_stream.h"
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
// Longest request head: browsers send long cookie and accept lines.
constexpr size_t kHeaderLimit = 16 * 1024;

using metrics::Limit;
using rpc::http::HttpLimits;
using rpc::http::HttpRequest;
using rpc::http::HttpResponse;
using rpc::http::Responder;
using rpc::http::serveHttpSession;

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
  rpc::http::SessionRules rules;
  std::shared_ptr<rpc::tls::ServerTls> tls;  // null: plain HTTP only
  bool tlsRequired = false;
  std::chrono::milliseconds tlsHandshakeTimeout{};
  FigureSource figures;
  std::shared_ptr<metrics::Registry> ownRegistry;  // when none was given
  const metrics::Registry* registry = nullptr;
};

// The monitor's sessions: its own time-outs, and bodies no larger than a
// symbol look-up needs, counted in `figures`.
rpc::http::SessionRules sessionRules(HttpLimits limits, rpc::ServerFigures figures) {
  limits.maxBodyBytes = std::min<size_t>(limits.maxBodyBytes, kBodyLimit);
  return {.limits = limits,
          .headerLimit = kHeaderLimit,
          .site = metrics::Site::Monitor,
          .figures = std::move(figures),
          .door = std::nullopt};
}

void countLimit(const Served& served, Limit limit) {
  served.rules.figures.limitHit(metrics::Site::Monitor, limit);
}

// Routes one request.
Reply route(std::string_view target, const Served& served) {
  const std::filesystem::path& logDir = served.logDir;
  std::string_view rawPath = target.substr(0, target.find('?'));
  base::Result<std::string> path = base::url::unescape(rawPath, base::url::Part::Path);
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
                     renderVars(served.figures, *served.registry));
  }
  if (*path == "/metrics") {
    return textReply(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                     renderMetrics(served.figures, *served.registry));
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

// Serves the monitor's paths to the sessions of one server: who may look,
// then what is asked. Runs on the server's thread.
class MonitorHandler final : public rpc::http::HttpHandler {
 public:
  MonitorHandler(std::shared_ptr<const Served> served, asio::io_context& io)
      : served_(std::move(served)), io_(io) {}

  void handle(HttpRequest request, Responder respond) override {
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    if (std::optional<Reply> refused = refuse(request, path)) {
      return respond(answerOf(std::move(*refused)));
    }
    if (request.method == "POST" && path == kSymbolPath && served_->profiling) {
      return respond(answerOf(
          textReply(http::status::ok, "text/plain; charset=utf-8", lookupSymbols(request.body))));
    }
    if (request.method != "GET" && request.method != "HEAD") {
      return respond(answerOf(textReply(http::status::method_not_allowed,
                                        "text/plain; charset=utf-8", "405 method not allowed\n")));
    }
    if (path == kProfilePath && served_->profiling) return profile(target, std::move(respond));
    respond(answerOf(route(target, *served_)));
  }

 private:
  // The answer to a request the monitor does not serve to this caller.
  std::optional<Reply> refuse(const HttpRequest& request, std::string_view path) const {
    const std::string_view local =
        request.connection ? std::string_view(request.connection->localAddress) : "";
    const std::string localAddress = hostName(local);
    // A request without Host (HTTP/1.0 tools) is taken as naming the
    // address it came to: browsers, which rebinding goes through, always
    // send one.
    const bool hostGiven = std::any_of(
        request.headers.begin(), request.headers.end(),
        [](const auto& field) { return base::equalsIgnoringCase(field.first, "Host"); });
    const std::string_view host = hostGiven ? request.header("Host") : local;
    switch (judge(served_->access, path, host, localAddress, request.header("Authorization"))) {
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
  void profile(std::string_view target, Responder respond) {
    std::optional<int> seconds = profileSeconds(target);
    if (!seconds) {
      return respond(answerOf(textReply(http::status::bad_request, "text/plain; charset=utf-8",
                                        "seconds must be a whole number from 1 to " +
                                            std::to_string(kMaxProfileSeconds) + "\n")));
    }
    base::Result<std::unique_ptr<CpuProfile>> started = CpuProfile::start();
    if (!started) {
      return respond(
          answerOf(textReply(http::status::service_unavailable, "text/plain; charset=utf-8",
                             started.error().text() + "\n")));
    }
    std::shared_ptr<CpuProfile> running = std::move(*started);
    auto timer = std::make_shared<asio::steady_timer>(io_);
    timer->expires_after(std::chrono::seconds(*seconds));
    timer->async_wait([timer, running, respond = std::move(respond)](beast::error_code ec) {
      if (ec) return;
      respond(answerOf(textReply(http::status::ok, "application/octet-stream", running->finish())));
    });
  }

  static HttpResponse answerOf(Reply r) {
    HttpResponse answer;
    answer.status = static_cast<int>(r.status);
    if (!r.contentType.empty()) answer.set("Content-Type", r.contentType);
    if (!r.location.empty()) answer.set("Location", r.location);
    if (r.status == http::status::method_not_allowed) answer.set("Allow", "GET, HEAD");
    if (r.challenge) answer.set("WWW-Authenticate", "Bearer realm=\"monitor\"");
    if (r.contentType == "application/octet-stream") {
      answer.set("Content-Disposition", "attachment; filename=\"profile\"");
    }
    answer.body = std::move(r.body);
    answer.file = std::move(r.filePath);
    return answer;
  }

  const std::shared_ptr<const Served> served_;
  asio::io_context& io_;
};

// Serves one accepted connection: plain HTTP without TLS configured;
// otherwise its first bytes tell a TLS handshake from plain HTTP, which is
// served too unless TLS is required.
void serveConnection(tcp::socket socket, const std::shared_ptr<const Served>& served,
                     const std::shared_ptr<MonitorHandler>& handler) {
  if (!served->tls) return serveHttpSession(std::move(socket), {}, handler, served->rules);
  struct First {
    beast::tcp_stream stream;
    std::array<char, 16> bytes;
  };
  auto first = std::make_shared<First>(First{beast::tcp_stream(std::move(socket)), {}});
  first->stream.expires_after(served->rules.limits.idleTimeout);
  first->stream.async_read_some(
      asio::buffer(first->bytes), [first, served, handler](beast::error_code ec, size_t n) {
        if (ec) {
          if (ec == beast::error::timeout) countLimit(*served, Limit::IdleTimeout);
          return;
        }
        first->stream.expires_never();
        std::string head(first->bytes.data(), n);
        if (!rpc::tls::looksLikeTlsHello(head)) {
          if (served->tlsRequired) {
            beast::error_code ignored;
            first->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            first->stream.close();
            return;
          }
          return serveHttpSession(first->stream.release_socket(), std::move(head), handler,
                                  served->rules);
        }
#if NF_HAVE_TLS
        rpc::tls::acceptTls<beast::tcp_stream>(
            *served->tls, std::move(first->stream), std::move(head), served->tlsHandshakeTimeout,
            [served, handler](base::Error error, std::unique_ptr<rpc::PortStream::Tls> stream) {
              if (error) {
                if (error.kind() == base::Error::Kind::Deadline) {
                  countLimit(*served, Limit::ClassifyTimeout);
                }
                return;
              }
              serveHttpSession(rpc::PortStream(std::move(stream)), {}, handler, served->rules);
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
        served_(std::move(served)),
        handler_(std::make_shared<MonitorHandler>(served_, *io_)) {}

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
        served_->rules.figures.handlerFailed(metrics::Site::Monitor);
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
      serveConnection(std::move(s), served_, handler_);
      accept();
    });
  }

  // Out of descriptors the listener stays readable, so accepting at once
  // again would spin; wait, longer each time, until an accept works.
  void retryAccept(const beast::error_code& ec) {
    countLimit(*served_, Limit::AcceptBackoff);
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
  std::shared_ptr<MonitorHandler> handler_;
  std::thread thread_;
  std::mutex stopLock_;
  int port_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Start(const Options& options) {
  std::shared_ptr<metrics::Registry> own;
  rpc::ServerFigures counted = options.serverFigures;
  if (!options.registry) {
    own = std::make_shared<metrics::Registry>();
    if (!counted.counting()) counted = rpc::ServerFigures(*own);
  }
  const metrics::Registry* registry = own ? own.get() : options.registry;
  auto served = std::make_shared<const Served>(Served{
      .logDir = options.logPath.empty() ? std::filesystem::path() : logDirectory(options.logPath),
      .profiling = options.profiling,
      .access = options.access,
      .rules = sessionRules(options.limits, std::move(counted)),
      .tls = options.tls,
      .tlsRequired = options.tlsRequired,
      .tlsHandshakeTimeout = options.tlsHandshakeTimeout,
      .figures = options.figures,
      .ownRegistry = std::move(own),
      .registry = registry});
  auto server = std::make_unique<BeastServer>(std::move(served));
  if (base::Error err = server->listen(options.host, options.port)) return err;
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace monitor
