// The serving side of RpcServer: listener, accept loop, router and the set
// of open binary connections.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <cctype>
#include <future>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/console.h"
#include "base/host_port.h"
#include "base/socket_options.h"
#include "metrics/limits.h"
#include "rpc/server/any_address.h"
#include "rpc/server/binary_connection.h"
#include "rpc/server/classifying.h"
#include "rpc/server/connection_info.h"
#include "rpc/server/rpc_server.h"
#include "rpc/server/server_figures.h"

namespace rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{5};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};
constexpr int kKeepAliveSeconds = 15;

// "5ms", "1s": the way the retry delay is written.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// System error texts in the lower-case style of the rest of the messages.
std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool isTemporary(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Nagle off, keep-alive probes every 15 seconds.
void tuneAccepted(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  base::setKeepAlive(socket.native_handle(), kKeepAliveSeconds);
}

// Reads the first byte: the frame magic goes to the binary door, anything
// else (or nothing within the classify timeout) is closed. On a port with
// TLS a handshake comes first, and then the same.
class FirstByteRouter : public ConnectionRouter {
 public:
  explicit FirstByteRouter(RpcServer& server) : server_(server) {}

  void route(tcp::socket socket, ConnectionSlot slot) override {
    auto pending = std::make_shared<Classifying>(std::move(socket), std::move(slot));
    Classifying::startDeadline(pending, server_.options().classifyTimeout, server_.figures());
    readFirst(pending);
  }

 private:
  void readFirst(const std::shared_ptr<Classifying>& pending) {
    pending->bytes.resize(1);
    pending->stream.async_read_some(
        asio::buffer(pending->bytes),
        asio::bind_executor(
            pending->strand, [this, pending](const boost::system::error_code& ec, size_t n) {
              if (pending->settled) return;
              pending->bytes.resize(ec ? 0 : n);
              if (!pending->stream.encrypted() &&
                  takeTls(server_, pending,
                          [this](std::shared_ptr<Classifying> tls) { readFirst(tls); })) {
                return;
              }
              pending->settle();
              if (pending->bytes.empty() ||
                  static_cast<uint8_t>(pending->bytes[0]) != protocol::kMagicNumber) {
                return pending->close();
              }
              server_.serveBinaryConnection(std::move(pending->stream), std::move(pending->bytes),
                                            std::move(pending->slot));
            }));
  }

  RpcServer& server_;
};

struct ParsedAddress {
  std::string host;
  uint16_t port = 0;
};

std::optional<ParsedAddress> splitHostPort(std::string_view address) {
  ParsedAddress out;
  std::string port;
  if (!base::splitHostPort(address, out.host, port)) return std::nullopt;
  if (!port.empty() && !base::parsePort(port, out.port)) return std::nullopt;
  return out;
}

}  // namespace

namespace {

ServerOptions withWorkerCap(ServerOptions options) {
  options.workers.maxThreads = options.maxBlockingCalls;
  return options;
}

}  // namespace

RpcServer::RpcServer(ServerOptions options)
    : options_(withWorkerCap(options)),
      stallWatch_(options.stallBound),
      loops_(options.ioThreads, stallWatch_),
      doorLoop_(1, stallWatch_),
      acceptor_(doorLoop_.at(0).context()),
      acceptStrand_(asio::make_strand(doorLoop_.at(0).context())),
      router_(std::make_shared<FirstByteRouter>(*this)),
      retryTimer_(doorLoop_.at(0).context()),
      inflateGate_(options.maxInflating, options.figures),
      workers_(options_.workers) {
  if (!loops_.start()) console::errorf("%sno I/O thread could be started", kTransportPrefix);
  if (!doorLoop_.start()) {
    console::errorf("%sno thread could be started to accept connections", kTransportPrefix);
  }
  stallWatch_.start();
}

RpcServer::~RpcServer() {
  std::promise<void> closed;
  asio::post(acceptStrand_, [this, &closed] {
    closeOnStrand();
    closed.set_value();
  });
  closed.get_future().wait();
  router_->close();
  shutdownConnections();
  // No reader may start a call once the workers are gone: stop I/O first,
  // the loop that hands connections to the others before them.
  doorLoop_.stop();
  loops_.stop();
  stallWatch_.stop();
  workers_.shutdown();
}

Error RpcServer::serveNetwork(std::string_view network, std::string_view address) {
  if (Error e = listen(network, address)) return e;
  return serve();
}

Error RpcServer::listen(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::failed(console::formatGo("can not make listener for %s", network));
  }
  std::string context = "listen " + std::string(network) + " " + std::string(address) + ": ";
  auto parsed = splitHostPort(address);
  if (!parsed) return Error::failed(context + "address " + std::string(address) + ": bad address");

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  // "tcp" on every interface takes IPv4 and IPv6 on one socket.
  const bool anyInterface = parsed->host.empty() && network == "tcp";
  if (parsed->host.empty()) {
    endpoint = tcp::endpoint(network == "tcp6" ? tcp::v6() : tcp::v4(), parsed->port);
  } else {
    asio::ip::address ip = asio::ip::make_address(parsed->host, ec);
    if (ec) {
      tcp::resolver resolver(loops_.at(0).context());
      auto results = resolver.resolve(network == "tcp6" ? tcp::v6() : tcp::v4(), parsed->host,
                                      std::to_string(parsed->port), ec);
      if (ec || results.empty()) return Error::failed(context + "lookup: " + errorText(ec));
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(ip, parsed->port);
    }
  }

  std::promise<Error> done;
  asio::post(acceptStrand_, [&] {
    boost::system::error_code e;
    tcp::endpoint bindTo = endpoint;
    if (anyInterface) {
      bindTo = openAnyAddress(acceptor_, endpoint.port(), e);
    } else {
      acceptor_.open(endpoint.protocol(), e);
    }
    if (!e) acceptor_.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acceptor_.bind(bindTo, e);
    const char* step = "bind: ";
    if (!e) {
      step = "listen: ";
      acceptor_.listen(asio::socket_base::max_listen_connections, e);
    }
    if (e) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      done.set_value(Error::failed(context + step + errorText(e)));
      return;
    }
    closed_ = false;
    std::lock_guard lock(acceptMutex_);
    boundAddress_ = acceptor_.local_endpoint(e);
    done.set_value({});
  });
  return done.get_future().get();
}

Error RpcServer::serve() {
  {
    std::lock_guard lock(acceptMutex_);
    acceptResult_.reset();
  }
  asio::post(acceptStrand_, [this] {
    retryDelay_ = std::chrono::milliseconds(0);
    if (!acceptor_.is_open())
      return finishAcceptLoop(Error::closed(std::string(kServerClosedText)));
    acceptNext();
  });
  Error result;
  {
    std::unique_lock lock(acceptMutex_);
    acceptDone_.wait(lock, [this] { return acceptResult_.has_value(); });
    result = *acceptResult_;
  }
  runHooksUnregistered();
  return result;
}

void RpcServer::close() {
  asio::post(acceptStrand_, [this] { closeOnStrand(); });
}

void RpcServer::closeOnStrand() {
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
}

std::optional<tcp::endpoint> RpcServer::listeningAddress() const {
  std::lock_guard lock(acceptMutex_);
  return boundAddress_;
}

void RpcServer::setRouter(std::shared_ptr<ConnectionRouter> router) {
  router_ = std::move(router);
}

void RpcServer::acceptNext() {
  // A connection is classified on the accepting loop, and served on the
  // next serving loop in turn once its door is known (toServingLoop). On
  // Windows a socket is tied to the completion port of the loop it was
  // accepted on, and moving it needs a facility not every system offers
  // (under Wine a moved socket was never served): there it is accepted onto
  // its serving loop and classified there.
#ifdef _WIN32
  boost::asio::io_context& acceptedOn = loops_.next().context();
#else
  boost::asio::io_context& acceptedOn = doorLoop_.at(0).context();
#endif
  acceptor_.async_accept(
      acceptedOn, asio::bind_executor(acceptStrand_, [this](const boost::system::error_code& ec,
                                                            tcp::socket socket) {
        onAccept(ec, std::move(socket));
      }));
}

void RpcServer::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (!ec) {
    retryDelay_ = std::chrono::milliseconds(0);
    if (options_.maxConnections > 0 && openConnections_->load() >= options_.maxConnections) {
      // Over the cap: closed before any byte is read. Logged at the first
      // refusal of a run of them, so a flood writes one line.
      figures().limitHit(metrics::Site::Port, metrics::Limit::MaxConnections);
      if (!refusingConnections_) {
        console::warnf("%srefusing connections: %d open, the limit", kTransportPrefix,
                       options_.maxConnections);
      }
      refusingConnections_ = true;
      boost::system::error_code ignored;
      socket.close(ignored);
      return acceptNext();
    }
    refusingConnections_ = false;
    openConnections_->fetch_add(1);
    tuneAccepted(socket);
    router_->route(std::move(socket), ConnectionSlot(openConnections_));
    return acceptNext();
  }
  if (closed_ || ec == asio::error::operation_aborted) {
    return finishAcceptLoop(Error::closed(std::string(kServerClosedText)));
  }
  if (isTemporary(ec)) {
    retryDelay_ =
        retryDelay_.count() == 0 ? kFirstRetryDelay : std::min(retryDelay_ * 2, kMaxRetryDelay);
    console::errorf("%sAccept error: %v; retrying in %v", kTransportPrefix, errorText(ec),
                    durationText(retryDelay_));
    retryTimer_.expires_after(retryDelay_);
    retryTimer_.async_wait(asio::bind_executor(acceptStrand_, [this](const auto&) {
      if (closed_) return finishAcceptLoop(Error::closed(std::string(kServerClosedText)));
      acceptNext();
    }));
    return;
  }
  finishAcceptLoop(Error::failed(errorText(ec)));
}

void RpcServer::finishAcceptLoop(Error error) {
  std::lock_guard lock(acceptMutex_);
  acceptResult_ = std::move(error);
  acceptDone_.notify_all();
}

void RpcServer::runHooksUnregistered() {
  for (const std::string& name : serviceNames()) {
    for (const auto& plugin : plugins_) (void)plugin->serviceUnregistered(name);
  }
}

bool RpcServer::onDoorLoop(PortStream& stream) {
  return &stream.socket().get_executor().context() == &doorLoop_.at(0).context();
}

PortStream RpcServer::toServingLoop(PortStream stream) {
  if (stream.encrypted() || !onDoorLoop(stream)) return stream;
  tcp::socket& socket = stream.socket();
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  // A connection already gone ends at its first read, here.
  if (ec) return stream;
  const tcp::socket::native_handle_type fd = socket.release(ec);
  // A platform that cannot take a socket from its loop (release is not
  // supported everywhere) leaves the connection where it is: served on the
  // accepting loop rather than lost.
  if (ec) return stream;
  tcp::socket moved(loops_.next().context());
  moved.assign(local.protocol(), fd, ec);
  // Assigning fails only when the descriptor cannot be watched: it is
  // closed, and the stream ends at its first read.
  if (ec && !moved.is_open()) {
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
  }
  return PortStream(std::move(moved));
}

void RpcServer::serveBinaryConnection(PortStream stream, std::string initialBytes,
                                      ConnectionSlot slot) {
  if (onDoorLoop(stream)) {
    PortStream moved = toServingLoop(std::move(stream));
    auto executor = moved.get_executor();
    asio::post(executor, [this, moved = std::move(moved), bytes = std::move(initialBytes),
                          slot = std::move(slot)]() mutable {
      serveBinaryConnection(std::move(moved), std::move(bytes), std::move(slot));
    });
    return;
  }
  auto info = std::make_shared<ConnectionInfo>(connectionInfoOf(stream.socket()));
  info->id = nextConnectionId_.fetch_add(1);

  for (const auto& plugin : plugins_) {
    if (!plugin->connectionAccepted(*info)) {
      boost::system::error_code ignored;
      stream.close(ignored);
      return;
    }
  }
  figures().connectionOpened(metrics::Door::Binary);
  IoLoop& loop =
      loops_.of(static_cast<asio::io_context&>(stream.socket().get_executor().context()));
  auto connection =
      std::make_shared<BinaryConnection>(*this, loop, std::move(stream), info, std::move(slot));
  {
    std::unique_lock lock(connectionsMutex_);
    connections_.emplace(info->id, connection);
  }
  connection->start(std::move(initialBytes));
}

void RpcServer::forget(uint64_t connectionId) {
  std::unique_lock lock(connectionsMutex_);
  if (connections_.erase(connectionId)) figures().connectionClosed(metrics::Door::Binary);
}

void RpcServer::shutdownConnections() {
  std::vector<std::shared_ptr<BinaryConnection>> open;
  {
    std::shared_lock lock(connectionsMutex_);
    for (auto& [id, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->shutdown();
}

size_t RpcServer::pendingReplyBytes() const {
  std::vector<std::shared_ptr<BinaryConnection>> open;
  {
    std::shared_lock lock(connectionsMutex_);
    for (const auto& [id, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  size_t total = 0;
  for (const auto& c : open) total += c->pendingReplyBytes();
  return total;
}

}  // namespace rpc
