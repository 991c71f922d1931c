// One connection of the binary protocol: its reader and its write queue.
//
// The reader runs on the server's I/O threads. It parses every frame of a
// read, asks for the next read, and then runs the calls of those frames in
// place through IoRunners, which hands them to workers when one stalls.
// Replies of calls run in place are held until the frames of that read are
// done (or one stalls) and leave in one gathered write. Other threads write
// their replies themselves: the first one to find no write under way
// becomes the writer and sends, in one gathered write, its reply and
// whatever replies were queued meanwhile, each frame whole. What the socket
// does not take at once is left to the I/O threads.
//
// Limits (ServerOptions): a frame header declaring more than maxFrameBytes
// closes the connection before the body is read; a compressed payload is
// inflated as part of its call (under the stall alarm, never inside the
// read), to at most maxFrameBytes. While the replies not yet taken by the
// peer exceed maxPendingReplyBytes the connection is not read; reading
// resumes once the peer has taken them. With binaryIdleTimeout a connection
// that sends nothing for that long is closed.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/protocol/frame_buffer.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/message.h"
#include "rpc/server/call_context.h"
#include "rpc/server/connection_slot.h"
#include "rpc/server/io_runners.h"
#include "rpc/server/worker_pool.h"

namespace rpc {

class RpcServer;

class BinaryConnection final : public std::enable_shared_from_this<BinaryConnection>,
                               public HeldReplies {
 public:
  static constexpr size_t kReadBufferSize = 1024;

  BinaryConnection(RpcServer& server, boost::asio::ip::tcp::socket socket,
                   std::shared_ptr<const ConnectionInfo> info, ConnectionSlot slot = {});
  ~BinaryConnection();

  // Feeds bytes the router already read, then reads from the socket.
  void start(std::string initialBytes);

  // Closes the connection under its reader (server shutdown).
  void shutdown();

  const std::shared_ptr<const ConnectionInfo>& info() const { return info_; }

  // True while replies wait to be written or are being written.
  bool writesPending();

  // Sends one whole frame after those queued before it. Failures are not
  // reported: a connection that cannot be written is being closed anyway.
  void send(protocol::FrameBuffer frame);

  // Writes the replies held back while calls ran in place.
  void flushHeld() override;

  // Reply bytes queued or being written that the peer has not taken.
  size_t pendingReplyBytes();

 private:
  struct Job;

  void readMore();
  // True (and reading paused) when the replies not taken exceed the bound.
  bool pauseForReplies();
  // Resumes a paused reader once the replies went below the bound
  // (writeMutex_ held).
  void resumeIfDrainedLocked();
  void armIdleTimer(std::chrono::nanoseconds after);
  void onRead(const boost::system::error_code& ec, size_t n);
  // Reads whatever else the socket holds without waiting; false when the
  // connection ended.
  bool drainSocket(std::vector<WorkerPool::Task>& tasks);
  // Parses bytes into frames and adds their calls to `tasks`; false on a
  // bad frame.
  bool feed(std::string_view bytes, std::vector<WorkerPool::Task>& tasks);
  // Runs the calls of one read, holding their replies for one write.
  void runCalls(std::vector<WorkerPool::Task>& tasks);
  void endOnError(const boost::system::error_code& ec);
  void finish();

  void answerRequest(Job& job);
  void writeReply(const protocol::RpcMessage& request, protocol::RpcMessage& reply);
  void writeFrame(const protocol::RpcMessage& message);
  // Drops the first `n` bytes of inFlight_ (writeMutex_ held).
  void consumeSent(size_t n);
  // Writes what is queued; writeMutex_ held through `lock`, writing_ false.
  void writeQueued(std::unique_lock<std::mutex>& lock);
  void startAsyncWrite();  // writeMutex_ held, inFlight_ not empty
  void onWritten(const boost::system::error_code& ec, size_t n);

  RpcServer& server_;
  boost::asio::ip::tcp::socket socket_;
  const std::shared_ptr<const ConnectionInfo> info_;
  const ConnectionSlot slot_;
  protocol::FrameParser parser_;
  // When the last bytes arrived (steady clock); read by the idle timer.
  std::atomic<int64_t> lastRead_{0};
  std::unique_ptr<boost::asio::steady_timer> idleTimer_;  // binaryIdleTimeout set
  std::array<char, kReadBufferSize> readBuffer_;
  std::atomic<bool> shutdownRequested_{false};

  std::mutex writeMutex_;
  std::vector<protocol::FrameBuffer> queued_;
  // Frames being written; only the writer in charge touches them.
  std::vector<protocol::FrameBuffer> inFlight_;
  size_t inFlightOffset_ = 0;  // bytes of the first in-flight frame already sent
  bool writing_ = false;       // a worker or an I/O thread is in charge of writing
  bool writeClosed_ = false;
  size_t pendingBytes_ = 0;  // in queued_ and inFlight_, not yet sent
  bool readPaused_ = false;  // the reader waits for pendingBytes_ to fall
};

}  // namespace rpc
