// One connection of the binary protocol: its reader and its write queue.
//
// The reader runs on the server's I/O threads and hands every frame to a
// worker at once. Workers write their replies themselves; a reply that
// cannot leave at once is queued, and everything queued behind a write in
// flight leaves in the next single gathered write, each frame whole.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/protocol/frame_buffer.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/message.h"
#include "rpc/server/call_context.h"

namespace rpc {

class RpcServer;

class BinaryConnection : public std::enable_shared_from_this<BinaryConnection> {
 public:
  static constexpr size_t kReadBufferSize = 1024;

  BinaryConnection(RpcServer& server, boost::asio::ip::tcp::socket socket,
                   std::shared_ptr<const ConnectionInfo> info);
  ~BinaryConnection();

  // Feeds bytes the router already read, then reads from the socket.
  void start(std::string initialBytes);

  // Closes the connection under its reader (server shutdown).
  void shutdown();

  const std::shared_ptr<const ConnectionInfo>& info() const { return info_; }

  // Sends one whole frame after those queued before it. Failures are not
  // reported: a connection that cannot be written is being closed anyway.
  void send(protocol::FrameBuffer frame);

 private:
  struct Job;

  void readMore();
  void onRead(const boost::system::error_code& ec, size_t n);
  // Reads whatever else the socket holds without waiting; false when the
  // connection ended.
  bool drainSocket();
  // Parses bytes into frames and starts their workers; false on a bad frame.
  bool feed(std::string_view bytes);
  void endOnError(const boost::system::error_code& ec);
  void finish();

  void answerRequest(Job& job);
  void writeReply(const protocol::RpcMessage& request, protocol::RpcMessage& reply);
  void writeFrame(const protocol::RpcMessage& message);
  void startQueuedWrite();  // writeMutex_ held
  void onWritten(const boost::system::error_code& ec);

  RpcServer& server_;
  boost::asio::ip::tcp::socket socket_;
  const std::shared_ptr<const ConnectionInfo> info_;
  protocol::FrameParser parser_;
  std::array<char, kReadBufferSize> readBuffer_;
  std::atomic<bool> shutdownRequested_{false};

  std::mutex writeMutex_;
  std::vector<protocol::FrameBuffer> queued_;
  std::vector<protocol::FrameBuffer> inFlight_;
  size_t inFlightOffset_ = 0;  // bytes of the first in-flight frame already sent
  bool writing_ = false;
  bool writeClosed_ = false;
};

}  // namespace rpc
