#include "rpc/server/binary_connection.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <iterator>
#include <span>

#include "base/clock.h"
#include "base/console.h"
#include "base/escape_text.h"
#include "base/exception_text.h"
#include "fmt/format.h"
#include "metrics/limits.h"
#include "rpc/protocol/frame_writer.h"
#include "rpc/protocol/gzip.h"
#include "rpc/server/line_throttle.h"
#include "rpc/server/rpc_server.h"
#include "rpc/server/server_figures.h"
#include "rpc/server/stack_trace.h"

namespace rpc {

namespace {

constexpr size_t kWorkerStackLimit = 1024;
// Bound on extra reads per wake-up, so one busy peer cannot hold its loop
// for long.
constexpr int kMaxDrainReads = 16;
// Frames per gathered write (the system's bound on buffers per call is
// higher); a larger queue goes out in several.
constexpr size_t kMaxGather = 64;
// Gathered writes per flush while workers keep adding replies, before the
// loop's other connections get a turn.
constexpr int kMaxWriteRounds = 4;

using base::currentExceptionText;
using base::nowNanos;
using base::steadyNanos;

thread_local std::array<char, 64 * 1024> tDrainBuffer;
// The buffers of one gathered write, filled for each write: one per thread
// rather than on the stack, where each flush would set all kMaxGather of
// them first.
thread_local std::array<boost::asio::const_buffer, kMaxGather> tGather;

// Most bytes a compressed payload may inflate to: the frame limit, or the
// protocol's own cap when frames are not limited.
size_t inflateCap(const ServerOptions& options) {
  return options.maxFrameBytes > 0 ? options.maxFrameBytes : protocol::kMaxInflatedSize;
}

}  // namespace

// A call handed to a worker.
struct BinaryConnection::Call {
  std::shared_ptr<BinaryConnection> connection;
  int64_t readTime = 0;
  protocol::RpcMessage request;
  const MethodEntry* method = nullptr;
  CallInFlight inFlight;
  InflateGate::Slot inflating;
};

BinaryConnection::BinaryConnection(RpcServer& server, IoLoop& loop, Stream stream,
                                   std::shared_ptr<const ConnectionInfo> info, ConnectionSlot slot)
    : server_(server),
      loop_(loop),
      stream_(std::move(stream)),
      info_(std::move(info)),
      slot_(std::move(slot)),
      // Inflating is left to a worker: a bomb never holds the loop.
      parser_(server.options().maxFrameBytes, protocol::InflateWhen::Later,
              inflateCap(server.options())) {}

BinaryConnection::~BinaryConnection() {
  boost::system::error_code ignored;
  stream_.close(ignored);
}

void BinaryConnection::start(std::string initialBytes) {
  boost::system::error_code ignored;
  stream_.non_blocking(true, ignored);
  if (server_.options().binaryIdleTimeout.count() > 0) {
    lastRead_ = steadyNanos();
    idleTimer_ = std::make_unique<boost::asio::steady_timer>(stream_.get_executor());
    armIdleTimer(server_.options().binaryIdleTimeout);
  }
  if (initialBytes.empty()) return readOrPause();
  serveBatch([&] { return feed(initialBytes, nowNanos()); });
}

void BinaryConnection::shutdown() {
  shutdownRequested_ = true;
  boost::system::error_code ignored;
  stream_.shutdown(ignored);
}

void BinaryConnection::readMore() {
  stream_.async_read_some(boost::asio::buffer(readBuffer_),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      size_t n) { self->onRead(ec, n); });
}

void BinaryConnection::readOrPause() {
  // A parked frame reads on once it is served.
  if (ended_ || parked_) return;
  const size_t bound = server_.options().maxPendingReplyBytes;
  if (bound > 0 && !closed_.load(std::memory_order_relaxed) &&
      pendingBytes_.load(std::memory_order_relaxed) > bound) {
    // Replies the peer has not taken hold further reads back; the writer
    // resumes them.
    if (!readPaused_)
      server_.figures().limitHit(metrics::Site::Binary, metrics::Limit::ReplyBacklog);
    readPaused_ = true;
    return;
  }
  if (readPaused_ && idleTimer_) lastRead_ = steadyNanos();
  readPaused_ = false;
  readMore();
}

void BinaryConnection::armIdleTimer(std::chrono::nanoseconds after) {
  idleTimer_->expires_after(after);
  // A weak reference: the timer must not keep a finished connection open.
  idleTimer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended_) return;
    const auto bound = std::chrono::nanoseconds(self->server_.options().binaryIdleTimeout);
    // Not reading while the peer takes its replies, or while a frame
    // waits for an inflating slot, is not the peer's silence.
    const int64_t idle = self->readPaused_ || self->parked_ ? 0 : steadyNanos() - self->lastRead_;
    if (idle < bound.count()) return self->armIdleTimer(bound - std::chrono::nanoseconds(idle));
    self->server_.figures().limitHit(metrics::Site::Binary, metrics::Limit::IdleTimeout);
    console::infof("%sclosing connection %s: nothing received for %dms", kTransportPrefix,
                   self->info_->remoteAddress, idle / 1'000'000);
    self->shutdown();
  });
}

template <class Serve>
void BinaryConnection::serveBatch(Serve serve) {
  serving_.store(true, std::memory_order_relaxed);
  loop_.mark().enter();
  turnOver_ = false;
  bool ok = false;
  try {
    ok = serve();
  } catch (...) {
    console::errorf("serving %s panic error: %s, stack:\n %s", info_->remoteAddress,
                    currentExceptionText(), currentStack(64 * 1024));
    finish();
  }
  loop_.mark().leave();
  // The replies of the calls run in place leave together, in one write.
  if (!ended_) flush();
  serving_.store(false, std::memory_order_relaxed);
  if (ok && !ended_) readOrPause();
}

void BinaryConnection::onRead(const boost::system::error_code& ec, size_t n) {
  if (ec) return endOnError(ec);
  const int64_t readTime = nowNanos();
  if (idleTimer_) lastRead_ = steadyNanos();
  serveBatch([&] {
    return feed(std::string_view(readBuffer_.data(), n), readTime) &&
           (n < readBuffer_.size() || turnOver_ || parked_ || drainSocket(readTime));
  });
}

bool BinaryConnection::drainSocket(int64_t readTime) {
  for (int i = 0; i < kMaxDrainReads; ++i) {
    boost::system::error_code ec;
    size_t n = stream_.read_some(boost::asio::buffer(tDrainBuffer), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return true;
    if (ec) {
      endOnError(ec);
      return false;
    }
    if (!feed(std::string_view(tDrainBuffer.data(), n), readTime)) return false;
    if (n < tDrainBuffer.size() || turnOver_ || parked_) return true;
  }
  return true;
}

bool BinaryConnection::feed(std::string_view bytes, int64_t readTime) {
  protocol::RpcMessage request;
  while (!bytes.empty()) {
    auto r = parser_.feed(bytes, request);
    bytes.remove_prefix(r.consumed);
    if (r.status == protocol::FrameParser::Status::NeedMore) break;
    if (r.status == protocol::FrameParser::Status::Failed) {
      uint64_t held = 0;
      if (parser_.tooLong()) {
        // Once per connection: the connection ends here.
        server_.figures().limitHit(metrics::Site::Binary, metrics::Limit::MaxFrameBytes);
        if (server_.unreadableLines().admit(held)) {
          console::warnf(
              "%sclosing connection %s: a frame declares %d bytes, over the limit of %d (%d "
              "lines like it held back)",
              kTransportPrefix, info_->remoteAddress, parser_.declared(),
              server_.options().maxFrameBytes, held);
        }
      } else if (server_.unreadableLines().admit(held)) {
        console::warnf("%sfailed to read request from %s: %v (%d lines like it held back)",
                       kTransportPrefix, info_->remoteAddress, parser_.error(), held);
      }
      finish();
      return false;
    }
    serveFrame(request, readTime);
    // A frame served here (one handed to a worker was moved out of
    // `request`) gives its body buffer to the next frame this thread reads.
    protocol::FrameParser::recycle(request);
    if (ended_) return false;
    if (parked_) {
      unread_.assign(bytes);
      return true;
    }
  }
  return true;
}

void BinaryConnection::serveFrame(protocol::RpcMessage& request, int64_t readTime) {
  if (request.compressType() != protocol::CompressType::None) {
    // The slot is taken here, so that a payload finding none waits for it
    // without a worker, and its connection with it.
    InflateGate::Slot slot;
    if (request.payloadDeflated()) {
      // The gate holds the connection until the slot is handed over (or
      // the wait is cancelled); the slot reaches it on its own loop. It
      // travels released: a handler dropped unrun when the loops end must
      // not give it back to a gate already gone.
      auto waiter = [self = shared_from_this()](InflateGate::Slot freed) {
        auto executor = self->stream_.get_executor();
        boost::asio::post(executor,
                          [self, gate = freed.release()] { self->onSlot(gate->adopt()); });
      };
      slot = server_.inflateGate().acquireOrWait(std::move(waiter), parkedTicket_,
                                                 metrics::Site::Binary);
      if (!slot) return park(request, readTime);
    }
    return toPool(request, readTime, std::move(slot));
  }
  if (request.isHeartbeat()) {
    request.setMessageType(protocol::MessageType::Reply);
    return queueFrame(request, true);
  }
  const MethodEntry* method = methodOf(request);
  // An unknown method is answered in place: the error costs no wait.
  if (method && method->blocking == Blocking::May) return toPool(request, readTime);
  loop_.mark().running(method ? &method->name : nullptr);
  CallResult result = server_.serveCall(info_, readTime, request, method);
  if (result.error) {
    console::warnf("%sfailed to handle request: %v", kTransportPrefix,
                   base::escapeControl(result.error.text()));
  }
  if (!request.isOneway()) queueReply(request, result.reply, true);
}

const MethodEntry* BinaryConnection::methodOf(const protocol::RpcMessage& request) {
  if (lastEntry_ && request.method() == lastMethod_ && request.servicePath() == lastService_) {
    return lastEntry_;
  }
  const MethodEntry* found = server_.findMethod(request.servicePath(), request.method());
  if (found) {
    lastService_.assign(request.servicePath());
    lastMethod_.assign(request.method());
    lastEntry_ = found;
  }
  return found;
}

void BinaryConnection::toPool(protocol::RpcMessage& request, int64_t readTime,
                              InflateGate::Slot slot) {
  auto call = std::make_unique<Call>();
  call->connection = shared_from_this();
  call->readTime = readTime;
  call->request = std::move(request);
  call->inFlight = CallInFlight(server_);
  call->inflating = std::move(slot);
  WorkerPool::Task task = [raw = call.get()] {
    std::unique_ptr<Call> owned(raw);
    owned->connection->answer(*owned);
  };
  std::string why;
  const WorkerPool::Refusal refusal = server_.workers().run(task, &why);
  if (refusal == WorkerPool::Refusal::None) {
    call.release();  // the task owns it now
    return;
  }
  task = nullptr;
  Error e = server_.overloaded(refusal, why);
  console::warnf("%sfailed to handle request: %v", kTransportPrefix, e);
  CallResult refused = RpcServer::refusedCall(call->request, std::move(e));
  refuse(call->request, refused.reply);
}

void BinaryConnection::park(protocol::RpcMessage& request, int64_t readTime) {
  parked_ = true;
  parkedReadTime_ = readTime;
  const auto now = std::chrono::steady_clock::now();
  parkedUntil_ = now + kLongestInflateWait;
  parkedDeadline_ = RpcServer::deadlineOf(request);
  if (parkedDeadline_) parkedUntil_ = std::min(parkedUntil_, *parkedDeadline_);
  parkedRequest_ = std::move(request);
  if (!waitTimer_) waitTimer_ = std::make_unique<boost::asio::steady_timer>(stream_.get_executor());
  waitTimer_->expires_at(parkedUntil_);
  waitTimer_->async_wait(
      [weak = weak_from_this(), ticket = parkedTicket_](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!ec && self) self->onWaitOver(ticket);
      });
}

void BinaryConnection::onSlot(InflateGate::Slot slot) {
  // A connection that ended while waiting passes the slot on.
  if (ended_ || !parked_) return;
  parked_ = false;
  waitTimer_->cancel();
  // Shut for an earlier payload (or by the server): nothing more is read.
  if (shutdownRequested_.load()) return finish();
  serveBatch([&] {
    if (std::chrono::steady_clock::now() < parkedUntil_) {
      toPool(parkedRequest_, parkedReadTime_, std::move(slot));
    } else {
      slot = {};  // its time ran out as the slot came: the next waiter's
      refuseParked();
    }
    return resumeParked();
  });
}

void BinaryConnection::onWaitOver(uint64_t ticket) {
  // A wait still queued is taken out; one whose slot is already on its
  // way is served when it comes.
  if (ended_ || !parked_ || ticket != parkedTicket_ || !server_.inflateGate().cancel(ticket)) {
    return;
  }
  parked_ = false;
  serveBatch([&] {
    refuseParked();
    return resumeParked();
  });
}

void BinaryConnection::refuseParked() {
  protocol::RpcMessage reply;
  if (parkedDeadline_ && *parkedDeadline_ <= std::chrono::steady_clock::now()) {
    reply = RpcServer::refusedCall(
                parkedRequest_,
                Error::deadline(fmt::format("{}the call's deadline passed while its compressed "
                                            "payload waited to be inflated",
                                            kTransportPrefix)))
                .reply;
  } else {
    reply = server_.inflateGate().refusal(parkedRequest_);
  }
  refuse(parkedRequest_, reply);
}

bool BinaryConnection::resumeParked() {
  if (idleTimer_) lastRead_ = steadyNanos();
  const std::string rest = std::move(unread_);
  unread_.clear();
  return feed(rest, parkedReadTime_);
}

void BinaryConnection::refuse(const protocol::RpcMessage& request, protocol::RpcMessage& reply) {
  turnOver_ = true;
  if (!request.isOneway()) queueReply(request, reply, true);
}

void BinaryConnection::answer(Call& call) {
  protocol::RpcMessage& request = call.request;
  try {
    // A connection closed for an earlier payload gets nothing more inflated.
    if (request.payloadDeflated() && shutdownRequested_.load()) return;
    auto [unreadable, refusal] = server_.inflateGate().inflate(
        request, inflateCap(server_.options()), metrics::Site::Binary, call.inflating);
    if (refusal) return request.isOneway() ? void() : queueFrame(*refusal, false);
    // The slot is held until the connection is shut, so that a frame of
    // the same connection waiting for it finds the connection closed.
    if (!unreadable) call.inflating = {};
    if (Error e = std::move(unreadable)) {
      // A payload that cannot be read ends the connection, as a frame the
      // parser refuses does: no reply.
      uint64_t held = 0;
      if (e.kind() == Error::Kind::Overloaded) {
        server_.figures().limitHit(metrics::Site::Binary, metrics::Limit::MaxFrameBytes);
        if (server_.unreadableLines().admit(held)) {
          console::warnf("%sclosing connection %s: %v (%d lines like it held back)",
                         kTransportPrefix, info_->remoteAddress, e, held);
        }
      } else if (server_.unreadableLines().admit(held)) {
        console::warnf("%sfailed to read request from %s: %v (%d lines like it held back)",
                       kTransportPrefix, info_->remoteAddress, e, held);
      }
      shutdown();
      return;
    }
    if (request.isHeartbeat()) {
      request.setMessageType(protocol::MessageType::Reply);
      return queueFrame(request, false);
    }
    CallResult result = server_.serveCall(info_, call.readTime, request);
    if (result.error) {
      console::warnf("%sfailed to handle request: %v", kTransportPrefix,
                     base::escapeControl(result.error.text()));
    }
    if (request.isOneway()) return;
    queueReply(request, result.reply, false);
  } catch (...) {
    console::errorf("failed to handle the request: %v， stacks: %s", currentExceptionText(),
                    currentStack(kWorkerStackLimit));
  }
}

void BinaryConnection::endOnError(const boost::system::error_code& ec) {
  if (shutdownRequested_ || ec == boost::asio::error::operation_aborted ||
      ec == boost::asio::error::bad_descriptor) {
    console::infof("%sconnection %s is closed", kTransportPrefix, info_->remoteAddress);
  } else if (ec == boost::asio::error::eof && !parser_.midFrame()) {
    console::infof("client has closed this connection: %s", info_->remoteAddress);
  } else if (uint64_t held = 0; server_.unreadableLines().admit(held)) {
    const std::string why =
        ec == boost::asio::error::eof ? parser_.endOfStream().text() : ec.message();
    console::warnf("%sfailed to read request from %s: %s (%d lines like it held back)",
                   kTransportPrefix, info_->remoteAddress, why, held);
  }
  finish();
}

void BinaryConnection::finish() {
  if (ended_) return;
  ended_ = true;
  if (parked_) {
    // A slot already on its way is passed on by onSlot.
    parked_ = false;
    server_.inflateGate().cancel(parkedTicket_);
    if (waitTimer_) waitTimer_->cancel();
    unread_.clear();
  }
  server_.forget(info_->id);
  dropOutput();
  // A TLS peer is told the stream ends on purpose, not cut.
  stream_.closeNotify();
  // The descriptor itself is closed by the destructor, once no worker or
  // write can still be using it.
  boost::system::error_code ignored;
  stream_.shutdown(ignored);
}

void BinaryConnection::dropOutput() {
  closed_.store(true);
  local_.clear();
  std::lock_guard lock(queueMutex_);
  queued_.clear();
  pendingBytes_.store(0);
  heldCounted_ = 0;
}

void BinaryConnection::queueReply(const protocol::RpcMessage& request, protocol::RpcMessage& reply,
                                  bool fromLoop) {
  if (reply.payload().size() > protocol::kCompressThreshold &&
      request.compressType() != protocol::CompressType::None) {
    reply.setCompressType(request.compressType());
  } else {
    reply.setCompressType(protocol::CompressType::None);
  }
  queueFrame(reply, fromLoop);
}

void BinaryConnection::queueFrame(const protocol::RpcMessage& message, bool fromLoop) {
  protocol::FrameBuffer frame;
  if (Error e = protocol::encodeFrame(message, frame)) {
    console::warnf("%sfailed to encode reply: %v", kTransportPrefix, e);
    return;
  }
  if (fromLoop) {
    // The loop writes the replies of its own batch when the batch ends.
    if (closed_.load(std::memory_order_relaxed)) return;
    pendingBytes_.fetch_add(frame.size(), std::memory_order_relaxed);
    local_.push_back(std::move(frame));
    return;
  }
  bool ask = false;
  {
    std::lock_guard lock(queueMutex_);
    if (closed_.load(std::memory_order_relaxed)) return;
    pendingBytes_.fetch_add(frame.size(), std::memory_order_relaxed);
    queued_.push_back(std::move(frame));
    workerReplies_.store(true, std::memory_order_relaxed);
    // A worker asks the loop once for whatever workers queue until it runs.
    if (!flushAsked_) ask = flushAsked_ = true;
  }
  if (ask) postFlush();
}

void BinaryConnection::postFlush() {
  boost::asio::post(stream_.get_executor(), [self = shared_from_this()] {
    {
      std::lock_guard lock(self->queueMutex_);
      self->flushAsked_ = false;
    }
    self->flush();
  });
}

void BinaryConnection::flush() {
  // While a write is under way inFlight_ is its own; what is queued waits
  // for its end.
  for (int round = 0; !writing_ && !ended_; ++round) {
    if (!local_.empty()) {
      if (inFlight_.empty()) {
        inFlight_.swap(local_);
      } else {
        std::move(local_.begin(), local_.end(), std::back_inserter(inFlight_));
        local_.clear();
      }
    }
    // The lock only when workers left replies.
    if (workerReplies_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(queueMutex_);
      if (!queued_.empty() && round == kMaxWriteRounds) {
        // Workers keep adding: the loop's other connections get a turn.
        if (!flushAsked_) {
          flushAsked_ = true;
          postFlush();
        }
        return;
      }
      std::move(queued_.begin(), queued_.end(), std::back_inserter(inFlight_));
      queued_.clear();
      workerReplies_.store(false, std::memory_order_relaxed);
    }
    // A TLS stream may hold records of an earlier write (or an answer its
    // reads produced): they go before anything else.
    if (inFlight_.empty() && stream_.heldBytes() == 0) break;
    auto& bufs = tGather;
    const size_t count = std::min(inFlight_.size(), kMaxGather);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      bufs[i] = boost::asio::const_buffer(inFlight_[i].data(), inFlight_[i].size());
      total += inFlight_[i].size();
    }
    if (count > 0) bufs[0] += inFlightOffset_;
    total -= inFlightOffset_;
    boost::system::error_code ec;
    const size_t sent =
        stream_.write_some(std::span<const boost::asio::const_buffer>(bufs.data(), count), ec);
    if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
      // The reader sees the failure too and ends the connection.
      inFlight_.clear();
      dropOutput();
      break;
    }
    pendingBytes_.fetch_sub(sent, std::memory_order_relaxed);
    countHeld();
    consumeSent(sent);
    if (sent < total || heldCounted_ > 0) {
      // The socket is full: the rest goes out as the peer takes it.
      writeRest();
      break;
    }
  }
  // Replies that drained below the bound let a paused reader go on.
  if (readPaused_ && !writing_) readOrPause();
}

void BinaryConnection::consumeSent(size_t n) {
  size_t done = 0;
  while (done < inFlight_.size() && n >= inFlight_[done].size() - inFlightOffset_) {
    n -= inFlight_[done].size() - inFlightOffset_;
    inFlightOffset_ = 0;
    ++done;
  }
  inFlightOffset_ += n;
  inFlight_.erase(inFlight_.begin(), inFlight_.begin() + static_cast<ptrdiff_t>(done));
}

void BinaryConnection::writeRest() {
  writing_ = true;
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(inFlight_.size());
  for (const auto& f : inFlight_) buffers.emplace_back(f.data(), f.size());
  if (!buffers.empty()) buffers.front() += inFlightOffset_;
  stream_.async_write(std::move(buffers),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                        self->onWritten(ec, n);
                      });
}

void BinaryConnection::onWritten(const boost::system::error_code& ec, size_t n) {
  writing_ = false;
  inFlight_.clear();
  inFlightOffset_ = 0;
  if (closed_.load()) return;
  if (ec) return dropOutput();
  pendingBytes_.fetch_sub(n, std::memory_order_relaxed);
  countHeld();
  flush();
}

void BinaryConnection::countHeld() {
  const size_t held = stream_.heldBytes();
  if (held >= heldCounted_) {
    pendingBytes_.fetch_add(held - heldCounted_, std::memory_order_relaxed);
  } else {
    pendingBytes_.fetch_sub(heldCounted_ - held, std::memory_order_relaxed);
  }
  heldCounted_ = held;
}

bool BinaryConnection::writesPending() {
  if (closed_.load()) return false;
  return serving_.load(std::memory_order_relaxed) ||
         pendingBytes_.load(std::memory_order_relaxed) > 0;
}

}  // namespace rpc
