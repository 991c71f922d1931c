#include "rpc/client/server_connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "base/console.h"
#include "base/host_port.h"
#include "base/socket_options.h"
#include "rpc/client/io_threads.h"
#include "rpc/codec/payload_codec.h"
#include "rpc/protocol/frame_writer.h"
#include "rpc/protocol/gzip.h"

#if NF_HAVE_TLS
#include <boost/asio/ssl.hpp>

#include "rpc/tls/client_tls.h"
#endif

namespace rpc::client {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::MessageStatus;
using protocol::MessageType;
using protocol::RpcMessage;

void splitNetwork(std::string_view server, std::string& network, std::string& address) {
  size_t at = server.find('@');
  if (at == std::string_view::npos) {
    network = "tcp";
    address = std::string(server);
    return;
  }
  network = std::string(server.substr(0, at));
  address = std::string(server.substr(at + 1));
}

struct ServerConnection::PendingCall {
  explicit PendingCall(const Payload& reply) : reply(reply) {}

  // The first end wins; later ones are ignored.
  void finish(Error e, std::optional<protocol::Metadata> metadata = std::nullopt) {
    {
      std::lock_guard lock(m);
      if (done) return;
      done = true;
      error = std::move(e);
      replyMetadata = std::move(metadata);
    }
    // Outside the lock, so the woken caller does not block on it at once;
    // whoever finishes holds a reference, so the call is still alive.
    if (onDone) return onDone(error);
    cv.notify_all();
  }
  // False when the deadline passed first.
  bool wait(const std::optional<CallContext::Clock::time_point>& deadline) {
    std::unique_lock lock(m);
    if (!deadline) {
      cv.wait(lock, [&] { return done; });
      return true;
    }
    return cv.wait_until(lock, *deadline, [&] { return done; });
  }

  const Payload reply;
  // Set for calls started with start(): runs instead of waking a waiter.
  Done onDone;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Error error;
  std::optional<protocol::Metadata> replyMetadata;
};

ServerConnection::ServerConnection(std::string address, const ClientOptions& options,
                                   std::shared_ptr<PluginList> plugins)
    : address_(std::move(address)),
      options_(options),
      plugins_(std::move(plugins)),
      strand_(asio::make_strand(ioContext())),
      socket_(strand_) {}

ServerConnection::~ServerConnection() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

base::Result<std::shared_ptr<ServerConnection>> ServerConnection::open(
    std::string_view server, const ClientOptions& options, std::shared_ptr<PluginList> plugins) {
  // The loop that carries the replies must run: no thread, no connection.
  if (Error e = startIoThreads()) return e;
  std::string network, address;
  splitNetwork(server, network, address);
  std::shared_ptr<ServerConnection> conn(
      new ServerConnection(std::string(server), options, std::move(plugins)));
  Error e = network == "tcp"
                ? conn->dial(address)
                : Error::failed("dial " + network + " " + address + ": unsupported network");
  if (e) {
    console::warnf("failed to dial server: %v", e);
    return e;
  }
  conn->fd_ = conn->socket_.native_handle();
  conn->startRead();
  return conn;
}

ServerConnection::Bounded ServerConnection::runBounded(
    const std::function<void(std::function<void(boost::system::error_code)>)>& start) {
  // Both handlers touch this frame's locals, so wait for both.
  std::mutex m;
  std::condition_variable cv;
  int pending = 2;
  bool finished = false;
  Bounded result;
  asio::steady_timer timer(strand_, options_.connectTimeout);
  auto completed = [&] {
    std::lock_guard lock(m);
    if (--pending == 0) cv.notify_all();
  };
  asio::post(strand_, [&] {
    timer.async_wait([&](const boost::system::error_code& tec) {
      if (!tec && !finished) {
        result.timedOut = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
      }
      completed();
    });
    start([&](boost::system::error_code ec) {
      finished = true;
      result.error = ec;
      timer.cancel();
      completed();
    });
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return pending == 0; });
  return result;
}

Error ServerConnection::dial(const std::string& address) {
  const std::string prefix = "dial tcp " + address + ": ";
  std::string host, port;
  if (!base::splitHostPort(address, host, port)) {
    return Error::disconnected(prefix + "missing port in address");
  }
  boost::system::error_code ec;
  tcp::resolver resolver(socket_.get_executor());
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return Error::disconnected(prefix + ec.message());

  const Bounded connected = runBounded([&](std::function<void(boost::system::error_code)> done) {
    asio::async_connect(socket_, endpoints,
                        asio::bind_executor(strand_, [done](const boost::system::error_code& cec,
                                                            const tcp::endpoint&) { done(cec); }));
  });
  if (connected.timedOut) return Error::disconnected(prefix + "i/o timeout");
  if (connected.error) return Error::disconnected(prefix + "connect: " + connected.error.message());

  // Probes start after the period and repeat at the same interval.
  base::setKeepAlive(
      socket_.native_handle(),
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(options_.tcpKeepAlivePeriod).count()));
  // Calls started while an earlier frame is still unacknowledged (several
  // callers on one connection) go out at once, not when the server's
  // acknowledgement comes back.
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  if (options_.tls) return handshake(host, prefix);
  return {};
}

Error ServerConnection::handshake(const std::string& host, const std::string& prefix) {
#if NF_HAVE_TLS
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *options_.tls);
  if (Error e = tls::expectPeer(tls_->native_handle(), host))
    return Error::disconnected(prefix + e.text());
  const Bounded shaken = runBounded([&](std::function<void(boost::system::error_code)> done) {
    tls_->async_handshake(
        asio::ssl::stream_base::client,
        asio::bind_executor(strand_, [done](const boost::system::error_code& hec) { done(hec); }));
  });
  // The peer's fault, as a refused connection is: its certificate is not
  // trusted or not its name's, or it does not speak TLS.
  if (shaken.timedOut) return Error::disconnected(prefix + "tls handshake: i/o timeout");
  if (shaken.error) return Error::disconnected(prefix + "tls handshake: " + shaken.error.message());
  return {};
#else
  (void)host;
  return Error::failed(prefix + "TLS is not built into this program");
#endif
}

void ServerConnection::startRead() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    auto onRead = asio::bind_executor(self->strand_, [self](const boost::system::error_code& ec,
                                                            size_t n) { self->onRead(ec, n); });
#if NF_HAVE_TLS
    if (self->tls_) return self->tls_->async_read_some(asio::buffer(self->readBuffer_), onRead);
#endif
    self->socket_.async_read_some(asio::buffer(self->readBuffer_), onRead);
  });
}

void ServerConnection::onRead(const boost::system::error_code& ec, size_t n) {
  std::string_view input(readBuffer_.data(), n);
  while (!input.empty()) {
    RpcMessage frame;
    auto r = parser_.feed(input, frame);
    input.remove_prefix(r.consumed);
    if (r.status == protocol::FrameParser::Status::Failed) return end(false, parser_.error());
    if (r.status == protocol::FrameParser::Status::Message) {
      if (Error e = handleFrame(frame)) return end(false, e);
    }
  }
  if (ec == asio::error::eof) return end(true, {});
#if NF_HAVE_TLS
  // A TLS peer that closes without its close message.
  if (ec == asio::ssl::error::stream_truncated) return end(true, {});
#endif
  if (ec) return end(false, networkError(ec.message()));
  startRead();
}

std::shared_ptr<ServerConnection::PendingCall> ServerConnection::takePending(uint64_t seq) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(seq);
  if (it == pending_.end()) return nullptr;
  auto call = std::move(it->second);
  pending_.erase(it);
  return call;
}

Error ServerConnection::handleFrame(const RpcMessage& frame) {
  // Pushes from the server: nothing here handles them.
  if (frame.messageType() == MessageType::Request && frame.isOneway() && !frame.isHeartbeat()) {
    return {};
  }
  auto call = takePending(frame.seq());
  if (!call) return {};

  std::optional<protocol::Metadata> metadata;
  if (frame.metadata() && !frame.metadata()->empty()) metadata = frame.metadata();
  const PayloadCodec* codec = CodecTable::find(static_cast<int>(frame.serializeType()));

  if (frame.status() == MessageStatus::Error) {
    // Whatever payload an error reply carries reaches the reply record, with
    // or without an error text; a payload that does not decode is ignored.
    if (!frame.payload().empty() && codec && !call->reply.isNil()) {
      (void)codec->decode(frame.payload(), call->reply);
    }
    if (!metadata) {
      call->finish({});
      return {};
    }
    Error e = Error::service(std::string(frame.metadataValue(protocol::kErrorKey)));
    call->finish(std::move(e), std::move(metadata));
    return {};
  }

  if (!frame.payload().empty()) {
    if (!codec) {
      call->finish(Error::service(std::string(kUnsupportedCodecText)), std::move(metadata));
      return {};
    }
    if (Error e = codec->decode(frame.payload(), call->reply)) {
      call->finish(Error::service(e.text()), std::move(metadata));
      // The others on this connection fail with the same text, but may be
      // retried elsewhere: it is not their server's answer.
      return Error::disconnected(e.text());
    }
  }
  call->finish({}, std::move(metadata));
  return {};
}

void ServerConnection::runHookLocked() {
  if (hookRan_) return;
  hookRan_ = true;
  if (!plugins_) return;
  auto list = plugins_->snapshot();
  for (const auto& plugin : *list) {
    if (plugin->clientConnectionClose(*this)) break;
  }
}

ServerConnection::PendingMap ServerConnection::takeAllLocked() {
  PendingMap calls = std::move(pending_);
  pending_.clear();
  return calls;
}

void ServerConnection::failAll(PendingMap calls, const Error& error) {
  for (auto& [seq, call] : calls) call->finish(error);
}

void ServerConnection::end(bool endOfStream, const Error& failure) {
  Error error;
  bool wasClosing;
  PendingMap calls;
  {
    std::lock_guard writeLock(writeMutex_);
    std::lock_guard lock(mutex_);
    runHookLocked();
    boost::system::error_code ignored;
    socket_.close(ignored);
    socketClosed_ = true;
    shutDown_ = true;
    wasClosing = closing_;
    if (endOfStream) {
      error = Error::disconnected(std::string(wasClosing ? kShutDownText : kUnexpectedEofText));
    } else {
      error = failure;
    }
    calls = takeAllLocked();
  }
  // The calls end outside the locks: an ending may start the next call at
  // once, on this connection or another.
  failAll(std::move(calls), error);
  // Ends queued writes too: they fail on the closed socket.
  if (!wasClosing) console::errorf("client protocol error: %v", error);
}

Error ServerConnection::close() {
  PendingMap calls;
  Error result;
  {
    std::lock_guard lock(mutex_);
    calls = takeAllLocked();
    if (!hookRan_) {
      runHookLocked();
      // The reader owns the socket object; shutting the descriptor down makes
      // its pending read end, and it closes the socket then.
      if (auto ec = base::shutdownBoth(socket_.native_handle()))
        result = networkError(ec.message());
    }
    if (closing_ || shutDown_) {
      result = Error::disconnected(std::string(kShutDownText));
    } else {
      closing_ = true;
    }
  }
  failAll(std::move(calls), Error::disconnected(std::string(kShutDownText)));
  return result;
}

bool ServerConnection::isClosing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool ServerConnection::isShutDown() const {
  std::lock_guard lock(mutex_);
  return shutDown_;
}

bool ServerConnection::writeNowLocked(const protocol::FrameBuffer& frame, size_t& offset,
                                      Error& error) {
  if (socketClosed_) {
    error = networkError(std::strerror(EBADF));
    return true;
  }
  while (offset < frame.size()) {
    asio::const_buffer rest(frame.data() + offset, frame.size() - offset);
    base::SendResult sent = base::sendNow(fd_, &rest, 1);
    if (sent.wouldBlock) return false;
    if (sent.error) {
      error = networkError(sent.error.message());
      return true;
    }
    offset += sent.sent;
  }
  return true;
}

void ServerConnection::writeNext() {
  const WriteOp* op;
  {
    std::lock_guard lock(writeMutex_);
    if (writes_.empty()) return;
    // A deque keeps its elements in place while others are added behind.
    op = &writes_.front();
  }
  auto written = asio::bind_executor(
      strand_, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
        WriteOp done;
        bool more;
        {
          std::lock_guard lock(self->writeMutex_);
          done = std::move(self->writes_.front());
          self->writes_.pop_front();
          more = !self->writes_.empty();
        }
        done.done(ec ? networkError(ec.message()) : Error{});
        if (more) self->writeNext();
      });
  const auto rest = asio::buffer(op->frame.data() + op->offset, op->frame.size() - op->offset);
#if NF_HAVE_TLS
  if (tls_) return asio::async_write(*tls_, rest, std::move(written));
#endif
  asio::async_write(socket_, rest, std::move(written));
}

Error ServerConnection::call(const CallContext& context, std::string_view servicePath,
                             std::string_view method, const Payload& args, const Payload& reply,
                             protocol::Metadata* replyMetadata) {
  const bool oneway = reply.isNil();
  auto call = std::make_shared<PendingCall>(reply);
  uint64_t seq = 0;
  if (Error e = send(context, servicePath, method, args, call, oneway, seq)) return e;
  if (!call->wait(context.deadline)) {
    // Unless the reader has taken the call meanwhile (then it is about to
    // end it), the call ends here and the reply record is left alone.
    if (takePending(seq) || oneway) call->finish(deadlineError());
    call->wait(std::nullopt);
  }
  if (replyMetadata && call->replyMetadata) *replyMetadata = std::move(*call->replyMetadata);
  return call->error;
}

Error ServerConnection::start(const CallContext& context, std::string_view servicePath,
                              std::string_view method, const Payload& args, const Payload& reply,
                              Done done) {
  auto call = std::make_shared<PendingCall>(reply);
  call->onDone = std::move(done);
  uint64_t seq = 0;
  return send(context, servicePath, method, args, call, false, seq);
}

Error ServerConnection::send(const CallContext& context, std::string_view servicePath,
                             std::string_view method, const Payload& args,
                             const std::shared_ptr<PendingCall>& call, bool oneway, uint64_t& seq) {
  const PayloadCodec* codec = CodecTable::find(options_.serializeType);
  {
    std::lock_guard lock(mutex_);
    if (closing_ || shutDown_) return Error::disconnected(std::string(kShutDownText));
    if (!codec) return Error::failed(std::string(kUnsupportedCodecText));
    seq = nextSeq_++;
    if (!oneway) pending_[seq] = call;
  }
  auto drop = [&](Error e) {
    takePending(seq);
    return e;
  };

  RpcMessage request;
  request.setMessageType(MessageType::Request);
  request.setOneway(oneway);
  request.setSerializeType(static_cast<protocol::SerializeType>(options_.serializeType));
  request.setSeq(seq);
  request.setServicePath(std::string(servicePath));
  request.setMethod(std::string(method));
  if (context.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*context.deadline -
                                                                      CallContext::Clock::now());
    if (left.count() <= 0) return drop(deadlineError());
    request.metadata() = protocol::Metadata{
        {std::string(protocol::kServerTimeoutKey), std::to_string(left.count())}};
  }
  if (!options_.auth.empty()) {
    if (!request.metadata()) request.metadata().emplace();
    (*request.metadata())[std::string(protocol::kAuthKey)] = options_.auth;
  }
  std::string payload;
  if (Error e = codec->encode(args, payload)) return drop(std::move(e));
  if (payload.size() > protocol::kCompressThreshold && options_.compressType != 0) {
    request.setCompressType(static_cast<protocol::CompressType>(options_.compressType));
  }
  request.setPayload(std::move(payload));
  protocol::FrameBuffer frame;
  if (Error e = protocol::encodeFrame(request, frame)) return drop(std::move(e));

  // Most frames go out here, with no hand-over to the event loop; a frame
  // the socket cannot take whole is finished there, behind any queued one.
  std::unique_lock lock(writeMutex_);
  size_t offset = 0;
  Error e;
  if (writes_.empty() && !encrypted() && writeNowLocked(frame, offset, e)) {
    lock.unlock();
    if (e) {
      // A reader that ended the connection meanwhile has already ended the
      // call with the connection's error, which then stands.
      takePending(seq);
      call->finish(std::move(e));
    } else if (oneway) {
      call->finish({});
    }
    return {};
  }
  std::weak_ptr<ServerConnection> weak = weak_from_this();
  bool first = writes_.empty();
  writes_.push_back(WriteOp{std::move(frame), offset, [call, weak, seq, oneway](Error e) {
                              if (e) {
                                if (auto self = weak.lock()) self->takePending(seq);
                                call->finish(std::move(e));
                              } else if (oneway) {
                                call->finish({});
                              }
                            }});
  lock.unlock();
  if (first) asio::post(strand_, [self = shared_from_this()] { self->writeNext(); });
  return {};
}

}  // namespace rpc::client
