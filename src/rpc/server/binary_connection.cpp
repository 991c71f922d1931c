#include "rpc/server/binary_connection.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <iterator>

#include "base/clock.h"
#include "base/console.h"
#include "base/escape_text.h"
#include "base/exception_text.h"
#include "base/socket_options.h"
#include "metrics/figures.h"
#include "metrics/limits.h"
#include "rpc/protocol/frame_writer.h"
#include "rpc/server/rpc_server.h"
#include "rpc/server/stack_trace.h"

namespace rpc {

namespace {

constexpr size_t kWorkerStackLimit = 1024;
// Bound on extra reads per wake-up, so one busy peer cannot hold an I/O
// thread for long.
constexpr int kMaxDrainReads = 16;

using base::nowNanos;
using base::steadyNanos;

using base::currentExceptionText;

thread_local std::array<char, 64 * 1024> tDrainBuffer;

// A writer sends at most this many frames per system call and makes at most
// this many rounds before leaving the rest to the I/O threads, so a worker
// is not kept writing other workers' replies for long.
constexpr size_t kMaxGather = 64;
constexpr int kMaxWriteRounds = 4;

}  // namespace

struct BinaryConnection::Job {
  std::shared_ptr<BinaryConnection> connection;
  int64_t readTime = 0;
  protocol::RpcMessage request;
  CallInFlight inFlight;
};

namespace {

// Most bytes a compressed payload may inflate to: the frame limit, or the
// protocol's own cap when frames are not limited.
size_t inflateCap(const ServerOptions& options) {
  return options.maxFrameBytes > 0 ? options.maxFrameBytes : protocol::kMaxInflatedSize;
}

}  // namespace

BinaryConnection::BinaryConnection(RpcServer& server, boost::asio::ip::tcp::socket socket,
                                   std::shared_ptr<const ConnectionInfo> info, ConnectionSlot slot)
    : server_(server),
      socket_(std::move(socket)),
      info_(std::move(info)),
      slot_(std::move(slot)),
      // Inflating is left to the call, which runs under the stall alarm:
      // a bomb never holds the loop inside a read.
      parser_(server.options().maxFrameBytes, protocol::InflateWhen::Later,
              inflateCap(server.options())) {}

BinaryConnection::~BinaryConnection() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void BinaryConnection::start(std::string initialBytes) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  if (server_.options().binaryIdleTimeout.count() > 0) {
    lastRead_ = steadyNanos();
    idleTimer_ = std::make_unique<boost::asio::steady_timer>(socket_.get_executor());
    armIdleTimer(server_.options().binaryIdleTimeout);
  }
  std::vector<WorkerPool::Task> tasks;
  if (!initialBytes.empty() && !feed(initialBytes, tasks)) {
    server_.workers_.submitAll(tasks);
    return finish();
  }
  readMore();
  runCalls(tasks);
}

void BinaryConnection::shutdown() {
  shutdownRequested_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

void BinaryConnection::readMore() {
  socket_.async_read_some(boost::asio::buffer(readBuffer_),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      size_t n) { self->onRead(ec, n); });
}

void BinaryConnection::armIdleTimer(std::chrono::nanoseconds after) {
  idleTimer_->expires_after(after);
  // A weak reference: the timer must not keep a finished connection open.
  idleTimer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    const auto bound = std::chrono::nanoseconds(self->server_.options().binaryIdleTimeout);
    int64_t idle = steadyNanos() - self->lastRead_.load(std::memory_order_relaxed);
    bool paused = false;
    {
      std::lock_guard lock(self->writeMutex_);
      paused = self->readPaused_;
    }
    // Not reading while the peer takes its replies is not the peer's silence.
    if (paused) idle = 0;
    if (idle < bound.count()) return self->armIdleTimer(bound - std::chrono::nanoseconds(idle));
    metrics::limitHit(metrics::Site::Binary, metrics::Limit::IdleTimeout);
    console::infof("%sclosing connection %s: nothing received for %dms", kTransportPrefix,
                   self->info_->remoteAddress, idle / 1'000'000);
    self->shutdown();
  });
}

bool BinaryConnection::pauseForReplies() {
  const size_t bound = server_.options().maxPendingReplyBytes;
  std::lock_guard lock(writeMutex_);
  if (bound == 0 || writeClosed_ || pendingBytes_ <= bound) return false;
  readPaused_ = true;
  metrics::limitHit(metrics::Site::Binary, metrics::Limit::ReplyBacklog);
  return true;
}

void BinaryConnection::resumeIfDrainedLocked() {
  if (!readPaused_) return;
  // A failed write resumes too: the read then finds the failure and ends
  // the connection.
  if (!writeClosed_ && pendingBytes_ > server_.options().maxPendingReplyBytes) return;
  readPaused_ = false;
  if (idleTimer_) lastRead_ = steadyNanos();
  boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readMore(); });
}

void BinaryConnection::onRead(const boost::system::error_code& ec, size_t n) {
  std::vector<WorkerPool::Task> tasks;
  try {
    if (ec) return endOnError(ec);
    if (idleTimer_) lastRead_.store(steadyNanos(), std::memory_order_relaxed);
    if (!feed(std::string_view(readBuffer_.data(), n), tasks)) {
      server_.workers_.submitAll(tasks);
      return finish();
    }
    // Replies the peer has not taken hold further reads back (the writer
    // resumes them); otherwise the next frames are read, on another I/O
    // thread if need be, while these calls run.
    if (!pauseForReplies()) {
      if (n == readBuffer_.size() && !drainSocket(tasks)) {
        return server_.workers_.submitAll(tasks);
      }
      readMore();
    }
  } catch (...) {
    console::errorf("serving %s panic error: %s, stack:\n %s", info_->remoteAddress,
                    currentExceptionText(), currentStack(64 * 1024));
    server_.workers_.submitAll(tasks);
    return finish();
  }
  runCalls(tasks);
}

namespace {
// The connection whose calls this thread runs in place now: its replies
// wait for flushHeld().
thread_local const BinaryConnection* tHolding = nullptr;
}  // namespace

void BinaryConnection::runCalls(std::vector<WorkerPool::Task>& tasks) {
  if (tasks.empty()) return;
  const BinaryConnection* outer = tHolding;
  tHolding = this;
  server_.runners_.run(tasks, this);
  tHolding = outer;
  flushHeld();
}

bool BinaryConnection::drainSocket(std::vector<WorkerPool::Task>& tasks) {
  for (int i = 0; i < kMaxDrainReads; ++i) {
    boost::system::error_code ec;
    size_t n = socket_.read_some(boost::asio::buffer(tDrainBuffer), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return true;
    if (ec) {
      endOnError(ec);
      return false;
    }
    if (!feed(std::string_view(tDrainBuffer.data(), n), tasks)) {
      finish();
      return false;
    }
    if (n < tDrainBuffer.size()) return true;
  }
  return true;
}

bool BinaryConnection::feed(std::string_view bytes, std::vector<WorkerPool::Task>& tasks) {
  while (!bytes.empty()) {
    auto job = std::make_unique<Job>();
    auto r = parser_.feed(bytes, job->request);
    bytes.remove_prefix(r.consumed);
    if (r.status == protocol::FrameParser::Status::Failed) {
      if (parser_.tooLong()) {
        // Once per connection: the connection ends here.
        metrics::limitHit(metrics::Site::Binary, metrics::Limit::MaxFrameBytes);
        console::warnf("%sclosing connection %s: a frame declares %d bytes, over the limit of %d",
                       kTransportPrefix, info_->remoteAddress, parser_.declared(),
                       server_.options().maxFrameBytes);
      } else {
        console::warnf("%sfailed to read request: %v", kTransportPrefix, parser_.error());
      }
      return false;
    }
    if (r.status == protocol::FrameParser::Status::NeedMore) break;

    job->connection = shared_from_this();
    job->inFlight = CallInFlight(server_);
    job->readTime = nowNanos();
    tasks.emplace_back([raw = job.release()] {
      std::unique_ptr<Job> owned(raw);
      owned->connection->answerRequest(*owned);
    });
  }
  return true;
}

void BinaryConnection::endOnError(const boost::system::error_code& ec) {
  if (shutdownRequested_ || ec == boost::asio::error::operation_aborted ||
      ec == boost::asio::error::bad_descriptor) {
    console::infof("%sconnection %s is closed", kTransportPrefix, info_->remoteAddress);
  } else if (ec == boost::asio::error::eof && !parser_.midFrame()) {
    console::infof("client has closed this connection: %s", info_->remoteAddress);
  } else if (ec == boost::asio::error::eof) {
    console::warnf("%sfailed to read request: %v", kTransportPrefix, parser_.endOfStream());
  } else {
    console::warnf("%sfailed to read request: %s", kTransportPrefix, ec.message());
  }
  finish();
}

void BinaryConnection::finish() {
  server_.forget(info_->id);
  {
    std::lock_guard lock(writeMutex_);
    writeClosed_ = true;
    queued_.clear();
    pendingBytes_ = 0;
  }
  // The descriptor itself is closed by the destructor, once no worker or
  // write can still be using it.
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

void BinaryConnection::answerRequest(Job& job) {
  protocol::RpcMessage& request = job.request;
  try {
    auto [unreadable, refusal] = server_.inflateGate().inflate(
        request, inflateCap(server_.options()), metrics::Site::Binary);
    if (refusal) return request.isOneway() ? void() : writeFrame(*refusal);
    if (Error e = std::move(unreadable)) {
      // A payload that cannot be read ends the connection, as a frame the
      // parser refuses does: no reply.
      if (e.kind() == Error::Kind::Overloaded) {
        metrics::limitHit(metrics::Site::Binary, metrics::Limit::MaxFrameBytes);
        console::warnf("%sclosing connection %s: %v", kTransportPrefix, info_->remoteAddress, e);
      } else {
        console::warnf("%sfailed to read request: %v", kTransportPrefix, e);
      }
      boost::system::error_code ignored;
      socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      return;
    }
    if (request.isHeartbeat()) {
      request.setMessageType(protocol::MessageType::Reply);
      writeFrame(request);
      return;
    }
    CallResult result = server_.serveCall(info_, job.readTime, request);
    if (result.error) {
      console::warnf("%sfailed to handle request: %v", kTransportPrefix,
                     base::escapeControl(result.error.text()));
    }
    if (request.isOneway()) return;
    writeReply(request, result.reply);
  } catch (...) {
    console::errorf("failed to handle the request: %v， stacks: %s", currentExceptionText(),
                    currentStack(kWorkerStackLimit));
  }
}

void BinaryConnection::writeReply(const protocol::RpcMessage& request,
                                  protocol::RpcMessage& reply) {
  if (reply.payload().size() > kCompressThreshold &&
      request.compressType() != protocol::CompressType::None) {
    reply.setCompressType(request.compressType());
  } else {
    reply.setCompressType(protocol::CompressType::None);
  }
  writeFrame(reply);
}

void BinaryConnection::writeFrame(const protocol::RpcMessage& message) {
  protocol::FrameBuffer frame;
  if (Error e = protocol::encodeFrame(message, frame)) {
    console::warnf("%sfailed to encode reply: %v", kTransportPrefix, e);
    return;
  }
  send(std::move(frame));
}

bool BinaryConnection::writesPending() {
  std::lock_guard lock(writeMutex_);
  return !writeClosed_ && (writing_ || !queued_.empty());
}

void BinaryConnection::send(protocol::FrameBuffer frame) {
  std::unique_lock lock(writeMutex_);
  if (writeClosed_) return;
  pendingBytes_ += frame.size();
  queued_.push_back(std::move(frame));
  // The writer in charge takes it along; a held reply waits for flushHeld.
  if (writing_ || tHolding == this) return;
  writeQueued(lock);
}

void BinaryConnection::flushHeld() {
  std::unique_lock lock(writeMutex_);
  if (writeClosed_ || writing_ || queued_.empty()) return;
  writeQueued(lock);
}

void BinaryConnection::writeQueued(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  for (int round = 0; round < kMaxWriteRounds && !queued_.empty(); ++round) {
    inFlight_.swap(queued_);
    size_t count = std::min(inFlight_.size(), kMaxGather);
    std::array<boost::asio::const_buffer, kMaxGather> bufs;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      bufs[i] = boost::asio::const_buffer(inFlight_[i].data(), inFlight_[i].size());
      total += inFlight_[i].size();
    }
    lock.unlock();
    base::SendResult sent = base::sendNow(socket_.native_handle(), bufs.data(), count);
    lock.lock();
    if (sent.error) {
      // The reader sees the failure too and ends the connection.
      writeClosed_ = true;
      writing_ = false;
      inFlight_.clear();
      queued_.clear();
      pendingBytes_ = 0;
      return resumeIfDrainedLocked();
    }
    pendingBytes_ -= std::min(pendingBytes_, sent.sent);
    if (sent.sent < total || count < inFlight_.size()) {
      consumeSent(sent.sent);
      // Frames queued meanwhile go after the rest of this batch.
      std::move(queued_.begin(), queued_.end(), std::back_inserter(inFlight_));
      queued_.clear();
      return startAsyncWrite();
    }
    inFlight_.clear();
  }
  if (!queued_.empty()) {
    inFlight_.swap(queued_);
    return startAsyncWrite();
  }
  writing_ = false;
  resumeIfDrainedLocked();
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

void BinaryConnection::startAsyncWrite() {
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(inFlight_.size());
  for (const auto& f : inFlight_) buffers.emplace_back(f.data(), f.size());
  buffers.front() += inFlightOffset_;
  inFlightOffset_ = 0;
  boost::asio::async_write(
      socket_, buffers, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        self->onWritten(ec, n);
      });
}

void BinaryConnection::onWritten(const boost::system::error_code& ec, size_t n) {
  std::lock_guard lock(writeMutex_);
  inFlight_.clear();
  if (ec || writeClosed_) {
    writeClosed_ = true;
    writing_ = false;
    queued_.clear();
    pendingBytes_ = 0;
    return resumeIfDrainedLocked();
  }
  pendingBytes_ -= std::min(pendingBytes_, n);
  resumeIfDrainedLocked();
  if (queued_.empty()) {
    writing_ = false;
    return;
  }
  inFlight_.swap(queued_);
  startAsyncWrite();
}

size_t BinaryConnection::pendingReplyBytes() {
  std::lock_guard lock(writeMutex_);
  return writeClosed_ ? 0 : pendingBytes_;
}

}  // namespace rpc
