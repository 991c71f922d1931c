// A blocking test client that speaks frames over one TCP connection.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/frame_writer.h"

namespace servertest {

class FrameClient {
 public:
  // Reads give up after `timeoutSeconds` so a missing reply fails the test
  // instead of hanging it.
  // With connectNow false the socket is only opened; connect() follows.
  explicit FrameClient(const boost::asio::ip::tcp::endpoint& server, bool connectNow = true,
                       int timeoutSeconds = 10)
      : socket_(io_), server_(server) {
    // A listener on every interface is reached over IPv4 loopback.
    if (server_.address().is_unspecified()) {
      server_.address(boost::asio::ip::make_address("127.0.0.1"));
    }
    socket_.open(server_.protocol());
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connectNow) connect();
  }

  void connect() { socket_.connect(server_); }
  int nativeHandle() { return socket_.native_handle(); }

  void sendRaw(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // Sends `m`; false when the connection failed.
  bool trySend(const rpc::protocol::RpcMessage& m) {
    rpc::protocol::FrameBuffer frame;
    rpc::protocol::encodeFrame(m, frame);
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(frame.view()), ec);
    return !ec;
  }

  // Ends both directions; a send or read under way on another thread fails.
  void shutdown() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

  void send(const rpc::protocol::RpcMessage& m) {
    rpc::protocol::FrameBuffer frame;
    rpc::protocol::encodeFrame(m, frame);
    sendRaw(frame.view());
  }

  // The next frame, or nothing when the connection ended (or timed out).
  std::optional<rpc::protocol::RpcMessage> read() {
    rpc::protocol::RpcMessage m;
    for (;;) {
      if (!pending_.empty()) {
        auto r = parser_.feed(pending_, m);
        pending_.erase(0, r.consumed);
        if (r.status == rpc::protocol::FrameParser::Status::Message) return m;
        if (r.status == rpc::protocol::FrameParser::Status::Failed) return std::nullopt;
      }
      char buf[4096];
      boost::system::error_code ec;
      size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec) {
        lastError = ec;
        return std::nullopt;
      }
      pending_.append(buf, n);
    }
  }

  boost::system::error_code lastError;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::endpoint server_;
  rpc::protocol::FrameParser parser_;
  std::string pending_;
};

}  // namespace servertest
