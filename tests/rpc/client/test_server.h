// A small binary-protocol server on 127.0.0.1 for client tests: it reads
// request frames and hands each to a handler, which may answer at once or
// keep the connection and answer later. All socket work runs on the
// server's own thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/codec/payload_codec.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/frame_writer.h"
#include "rpc/protocol/message.h"

namespace rpc::client::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::RpcMessage;

class TestServer;

class TestConn : public std::enable_shared_from_this<TestConn> {
 public:
  TestConn(TestServer& server, std::shared_ptr<asio::io_context> io, tcp::socket socket, int id)
      : server_(server), io_(std::move(io)), socket_(std::move(socket)), id_(id) {}

  int id() const { return id_; }
  void start() { read(); }

  void sendRaw(std::string bytes) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)] {
      boost::system::error_code ignored;
      asio::write(self->socket_, asio::buffer(bytes), ignored);
    });
  }
  // Runs `fn` on the server's thread once what was sent before is written.
  void after(std::function<void()> fn) { asio::post(socket_.get_executor(), std::move(fn)); }
  void send(const RpcMessage& message) {
    protocol::FrameBuffer frame;
    (void)protocol::encodeFrame(message, frame);
    sendRaw(std::string(frame.view()));
  }
  // A reply carrying `record` encoded with MessagePack.
  template <class R>
  void reply(const RpcMessage& request, const R& record) {
    RpcMessage m = protocol::makeReply(request);
    std::string payload;
    (void)CodecTable::find(CodecTable::kMsgPack)->encode(Payload::of(record), payload);
    m.setPayload(std::move(payload));
    send(m);
  }
  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

 private:
  void read();

  TestServer& server_;
  // The socket must go before its io_context, however long a test keeps
  // the connection.
  std::shared_ptr<asio::io_context> io_;
  tcp::socket socket_;
  const int id_;
  std::array<char, 4096> buffer_{};
  protocol::FrameParser parser_;
};

class TestServer {
 public:
  using Handler = std::function<void(const std::shared_ptr<TestConn>&, const RpcMessage&)>;

  explicit TestServer(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(*io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_->run(); });
  }
  ~TestServer() {
    asio::post(*io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& c : conns_) c->close();
    });
    // The loop ends once the aborted reads have run: none is left holding
    // its connection.
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "tcp@127.0.0.1:" + std::to_string(port()); }
  int connections() const { return accepted_.load(); }

  std::vector<RpcMessage> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `n` requests have arrived (true) or a second has passed.
  bool waitRequests(size_t n) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= n; });
  }

 private:
  friend class TestConn;

  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      auto conn = std::make_shared<TestConn>(*this, io_, std::move(socket), accepted_++);
      conns_.push_back(conn);
      conn->start();
      accept();
    });
  }
  void onRequest(const std::shared_ptr<TestConn>& conn, const RpcMessage& request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      arrived_.notify_all();
    }
    if (handler_) handler_(conn, request);
  }

  Handler handler_;
  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::vector<std::shared_ptr<TestConn>> conns_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RpcMessage> requests_;
};

inline void TestConn::read() {
  socket_.async_read_some(
      asio::buffer(buffer_),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        std::string_view in(self->buffer_.data(), n);
        while (!in.empty()) {
          RpcMessage m;
          auto r = self->parser_.feed(in, m);
          in.remove_prefix(r.consumed);
          if (r.status == protocol::FrameParser::Status::Failed) return;
          if (r.status == protocol::FrameParser::Status::Message) self->server_.onRequest(self, m);
        }
        if (!ec) self->read();
      });
}

// A port on 127.0.0.1 that refuses connections: bound once, then released.
inline uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace rpc::client::testing
