// Shares the service port between the binary protocol and the HTTP doors.
//
// Every accepted connection is classified once, by its first bytes: the
// doors are tried in the order they were added (the binary door first), and
// the first matcher that matches takes the connection together with the
// bytes read so far, which its reader gets again before the live socket.
// On a server with TLS (RpcServer::setTls) a connection may begin with a
// TLS handshake; its decrypted bytes are then classified the same way, and
// every door serves it. The connection goes straight to its door on the I/O
// thread that classified it: the binary door's reader, or an HTTP connection served by
// the door's handler. A connection no door takes is closed without an
// answer, and so is one that names no door within the server's
// classifyTimeout. Classification runs asynchronously on the server's I/O
// threads: a silent connection costs its socket, a timer and a small
// buffer, and at most kMaxExamined bytes are looked at. Each connection
// keeps its slot against the server's connection cap for its whole life,
// whichever door serves it.
//
//   auto demux = std::make_shared<rpc::http::PortDemux>(server);
//   demux->addDoor({rpc::http::matchHttpMethod}, std::make_shared<MyHandler>());
//   server.setRouter(demux);
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/http/http_message.h"
#include "rpc/server/classifying.h"
#include "rpc/server/rpc_server.h"

namespace rpc::http {

// The JSON-RPC door needs a whole request head; beyond the head limit no
// door can decide more than it already has.
inline constexpr size_t kMaxExamined = kHeaderLimit + 512;

enum class MatchResult { Match, NoMatch, NeedMore };
// Looks at the bytes read so far; `ended` is set once no more will come
// (the peer closed, reading failed or kMaxExamined was reached).
using Matcher = std::function<MatchResult(std::string_view bytes, bool ended)>;

// The frame magic as first byte.
MatchResult matchBinary(std::string_view bytes, bool ended);
// An HTTP/1 request head whose "X-JSONRPC-2.0" header is exactly "true".
MatchResult matchJsonRpcHead(std::string_view bytes, bool ended);
// Eight bytes (fewer at the end of the stream) that begin with one of the
// eight HTTP method names.
MatchResult matchHttpMethod(std::string_view bytes, bool ended);

class PortDemux : public ConnectionRouter, public std::enable_shared_from_this<PortDemux> {
 public:
  // The binary door, served by `server`, is the first door.
  explicit PortDemux(RpcServer& server);
  ~PortDemux() override;

  // Adds an HTTP door after those already added, whose connections
  // `handler` serves; call before serving starts.
  void addDoor(std::vector<Matcher> matchers, std::shared_ptr<HttpHandler> handler);

  // The connection is closed when no door is named within the server's
  // classifyTimeout, whether it sent part of a request or nothing.
  void route(boost::asio::ip::tcp::socket socket, ConnectionSlot slot) override;
  // From now on a connection still being classified is closed at its next
  // read instead of going to a door; tells each HTTP door's handler, once.
  // Connections already handed to a door stay open.
  void close() override;

 private:
  using Pending = Classifying;
  struct Door {
    std::vector<Matcher> matchers;
    std::shared_ptr<HttpHandler> handler;  // empty for the binary door
  };

  void readMore(const std::shared_ptr<Pending>& pending);
  void decide(const std::shared_ptr<Pending>& pending, bool ended);
  void deliver(const std::shared_ptr<Pending>& pending, const Door& door);

  RpcServer& server_;
  std::vector<Door> doors_;
  std::atomic<bool> closing_{false};
};

}  // namespace rpc::http
