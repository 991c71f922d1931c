// Shares the service port between the binary protocol and the HTTP doors.
//
// Every accepted connection is classified once, by its first bytes: the
// doors are tried in the order they were added (the binary door first), and
// the first matcher that matches takes the connection together with the
// bytes read so far, which its reader gets again before the live socket.
// A connection no door takes is closed without an answer. Classification
// runs asynchronously on the server's I/O threads: a silent connection costs
// its socket and a small buffer, and at most kMaxExamined bytes are looked at.
//
//   auto demux = std::make_shared<rpc::http::PortDemux>(server);
//   auto door = demux->addDoor({rpc::http::matchHttpMethod});
//   demux->startDoorServer([door, handler] { rpc::http::serveDoor(*door, handler); });
//   server.setRouter(demux);
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/http/http_message.h"
#include "rpc/server/rpc_server.h"

namespace rpc::http {

inline constexpr size_t kDoorQueueSize = 1024;
// The JSON-RPC door needs a whole request head; beyond the head limit no
// door can decide more than it already has.
inline constexpr size_t kMaxExamined = kHeaderLimit + 512;

struct ClassifiedConnection {
  boost::asio::ip::tcp::socket socket;
  std::string recorded;  // bytes read while classifying, to be read again first
};

// A door's queue of classified connections, from which its server accepts.
class DoorListener {
 public:
  explicit DoorListener(size_t capacity = kDoorQueueSize) : capacity_(capacity) {}

  // Queues `connection`; false (connection untouched) when the queue is
  // full. Once closed, the connection is closed and true returned.
  bool offer(ClassifiedConnection& connection);
  // Waits for the next connection; empty once the listener is closed.
  std::optional<ClassifiedConnection> accept();
  // Wakes accept() and closes every queued connection.
  void close();
  bool isClosed() const;
  size_t queued() const;

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ClassifiedConnection> queue_;
  bool closed_ = false;
};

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

  // Adds a door after those already added; call before serving starts.
  std::shared_ptr<DoorListener> addDoor(std::vector<Matcher> matchers);
  // Runs a door's server on a thread of its own; close() waits for it.
  void startDoorServer(std::function<void()> serve);

  void route(boost::asio::ip::tcp::socket socket) override;
  // Closes every door (their servers then return) and drops connections
  // still being classified or waiting for room in a queue.
  void close() override;

 private:
  struct Pending;
  struct Door {
    std::vector<Matcher> matchers;
    std::shared_ptr<DoorListener> listener;  // empty for the binary door
  };

  void readMore(const std::shared_ptr<Pending>& pending);
  void decide(const std::shared_ptr<Pending>& pending, bool ended);
  void deliver(const std::shared_ptr<Pending>& pending, const Door& door);

  RpcServer& server_;
  std::vector<Door> doors_;
  std::vector<std::thread> doorThreads_;
  std::atomic<bool> closing_{false};
  std::mutex closeMutex_;
};

// Accepts from `door` until it is closed, serving each connection as HTTP
// with `handler`.
void serveDoor(DoorListener& door, const std::shared_ptr<HttpHandler>& handler);

}  // namespace rpc::http
