// One connection of the binary protocol.
//
// Everything that touches the socket runs on the connection's event loop,
// whose one thread (IoLoops) is the connection's reader and its only writer.
// A read parses every frame it brings and serves each at once:
//   - a heartbeat is echoed, and a call of a method declared never to block
//     (Blocking::Never) runs right there, on the loop's thread; its reply
//     joins the connection's output queue;
//   - a call of a method that may block, or any call whose payload is
//     compressed (inflating may take long), goes to the worker pool, or is
//     answered Overloaded at once when the pool cannot take it; the worker
//     puts its reply in the output queue and, when no write was asked for
//     yet, asks the loop for one.
// After the frames of a read the loop's thread writes the queue in one
// gathered write; what the socket does not take at once is written as the
// socket takes it, still by the loop. So the replies of one connection
// never interleave, whatever thread made them.
//
// Limits (ServerOptions): a frame header declaring more than maxFrameBytes
// closes the connection before the body is read; a compressed payload is
// inflated on a worker, to at most maxFrameBytes, and one that would
// inflate past it closes the connection too. A compressed frame that finds
// every inflating slot taken waits for one (InflateGate) with the
// connection not read meanwhile, at most until the call's deadline or
// kLongestInflateWait, whichever comes first; then it is answered with an
// error (Deadline or Overloaded) and reading goes on. While the replies not yet
// taken by the peer exceed maxPendingReplyBytes the connection is not read;
// reading resumes once the peer has taken them; TLS records the stream
// holds count as replies not taken. With binaryIdleTimeout a
// connection that sends nothing for that long is closed.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/protocol/frame_buffer.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/message.h"
#include "rpc/server/call_context.h"
#include "rpc/server/connection_slot.h"
#include "rpc/server/inflate_gate.h"
#include "rpc/server/io_loops.h"
#include "rpc/server/port_stream.h"

namespace rpc {

class RpcServer;
struct MethodEntry;

class BinaryConnection final : public std::enable_shared_from_this<BinaryConnection> {
 public:
  // The byte stream the connection reads and writes, plain or TLS
  // (port_stream.h). Used through async_read_some, read_some, write_some,
  // heldBytes, async_write, closeNotify and close on the loop's thread,
  // shutdown on any.
  using Stream = PortStream;

  static constexpr size_t kReadBufferSize = 1024;
  // Longest a compressed frame waits for an inflating slot when its call
  // names no earlier deadline.
  static constexpr std::chrono::seconds kLongestInflateWait{5};

  BinaryConnection(RpcServer& server, IoLoop& loop, Stream stream,
                   std::shared_ptr<const ConnectionInfo> info, ConnectionSlot slot = {});
  ~BinaryConnection();

  // Feeds bytes the router already read, then reads from the stream. On
  // the loop's thread.
  void start(std::string initialBytes);

  // Closes the connection under its reader (server shutdown). Any thread.
  void shutdown();

  const std::shared_ptr<const ConnectionInfo>& info() const { return info_; }

  // True while frames are being served or replies wait to be written. Any
  // thread.
  bool writesPending();

  // Reply bytes queued or being written that the peer has not taken. Any
  // thread.
  size_t pendingReplyBytes() const { return pendingBytes_.load(std::memory_order_relaxed); }

 private:
  struct Call;

  // Reading, on the loop's thread.
  void readMore();
  void onRead(const boost::system::error_code& ec, size_t n);
  // Serves the frames of `bytes`; false on a bad frame (the connection ends).
  bool feed(std::string_view bytes, int64_t readTime);
  // Reads whatever else the socket holds without waiting; false when the
  // connection ended.
  bool drainSocket(int64_t readTime);
  void serveFrame(protocol::RpcMessage& request, int64_t readTime);
  // `slot`: the inflating slot a compressed payload was granted on the loop.
  void toPool(protocol::RpcMessage& request, int64_t readTime, InflateGate::Slot slot = {});
  // Parks a compressed frame until an inflating slot is handed to it
  // (onSlot) or its wait ends (onWaitOver); the rest of the read waits with
  // it and the connection is not read.
  void park(protocol::RpcMessage& request, int64_t readTime);
  void onSlot(InflateGate::Slot slot);
  void onWaitOver(uint64_t ticket);
  // Answers the parked frame with the error its wait ended with.
  void refuseParked();
  // Serves the bytes read after the parked frame.
  bool resumeParked();
  // Runs `serve` as a read's frames are served, then writes their replies
  // and reads on; false from `serve` ends reading.
  template <class Serve>
  void serveBatch(Serve serve);
  // Answers a call the server cannot take now; the rest of the read waits
  // for the loop's next turn.
  void refuse(const protocol::RpcMessage& request, protocol::RpcMessage& reply);
  const MethodEntry* methodOf(const protocol::RpcMessage& request);
  // After a batch: reading goes on unless the replies not taken exceed the
  // bound.
  void readOrPause();
  void armIdleTimer(std::chrono::nanoseconds after);
  void endOnError(const boost::system::error_code& ec);
  void finish();

  // Replies.
  // On a worker: answers a call handed over by the reader.
  void answer(Call& call);
  // Encodes `message` and queues it; `fromLoop` says the caller is the
  // loop's thread, which writes the queue itself when its batch ends.
  void queueFrame(const protocol::RpcMessage& message, bool fromLoop);
  void queueReply(const protocol::RpcMessage& request, protocol::RpcMessage& reply, bool fromLoop);
  // The writer, on the loop's thread: writes what is queued.
  void flush();
  // Asks the loop's thread to flush (a worker queued a reply).
  void postFlush();
  // Drops the first `n` bytes of inFlight_.
  void consumeSent(size_t n);
  // Writes inFlight_ as the socket takes it.
  void writeRest();
  void onWritten(const boost::system::error_code& ec, size_t n);
  // Brings pendingBytes_ in line with the records the stream holds (TLS).
  void countHeld();
  void dropOutput();

  RpcServer& server_;
  IoLoop& loop_;
  Stream stream_;
  const std::shared_ptr<const ConnectionInfo> info_;
  const ConnectionSlot slot_;
  protocol::FrameParser parser_;
  std::array<char, kReadBufferSize> readBuffer_;

  // The loop's thread only.
  // The method of the connection's last call: a peer mostly calls the same
  // few, and a match costs less than the lookup.
  std::string lastService_, lastMethod_;
  const MethodEntry* lastEntry_ = nullptr;
  // Replies of the calls run in place, written by flush().
  std::vector<protocol::FrameBuffer> local_;
  std::unique_ptr<boost::asio::steady_timer> idleTimer_;  // binaryIdleTimeout set
  int64_t lastRead_ = 0;                                  // steady clock; read by the idle timer
  bool readPaused_ = false;                               // waits for the replies to drain
  // A frame of this turn was refused: the connection reads nothing more
  // until the loop's other connections had a turn, so a peer whose frames
  // are refused (cheap to answer, costly to read) cannot keep the loop to
  // itself.
  bool turnOver_ = false;
  // A compressed frame waiting for an inflating slot (park()), the bytes
  // read after it, and its gate ticket; reading waits for it.
  bool parked_ = false;
  protocol::RpcMessage parkedRequest_;
  int64_t parkedReadTime_ = 0;
  std::optional<std::chrono::steady_clock::time_point> parkedDeadline_;  // the call's own
  std::chrono::steady_clock::time_point parkedUntil_;
  std::string unread_;
  uint64_t parkedTicket_ = 0;
  std::unique_ptr<boost::asio::steady_timer> waitTimer_;
  bool writing_ = false;                         // an asynchronous write is under way
  bool ended_ = false;                           // finish() ran
  std::vector<protocol::FrameBuffer> inFlight_;  // being written
  size_t inFlightOffset_ = 0;                    // bytes of the first in-flight frame already sent
  size_t heldCounted_ = 0;  // records the stream held, counted in pendingBytes_

  // Shared with workers.
  std::mutex queueMutex_;
  std::vector<protocol::FrameBuffer> queued_;  // workers' replies not yet written
  std::atomic<bool> workerReplies_{false};     // queued_ is not empty
  bool flushAsked_ = false;                    // a worker posted flush()
  std::atomic<bool> closed_{false};            // replies are dropped
  std::atomic<bool> serving_{false};           // frames of a read are being served
  std::atomic<bool> shutdownRequested_{false};
  std::atomic<size_t> pendingBytes_{0};
};

}  // namespace rpc
