// The server of the binary RPC protocol.
//
// Service side: plug-ins, the service table and dispatchCall, which turns a
// request message into its reply. Serving side: a listener whose accepted
// sockets pass through a replaceable router to their door; the binary door
// reads frames on a few I/O threads (IoLoops), runs the calls of methods
// that never block in place on the thread that read them, and hands the
// others to a bounded worker pool (WorkerPool), so that no request waits for
// another's method; a call the pool cannot take at once is answered
// Overloaded.
//
//   rpc::RpcServer server;
//   server.RegisterService("notification", service, "");
//   rpc::Error err = server.serveNetwork("tcp", ":6012");  // until close()
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rpc/protocol/message.h"
#include "rpc/server/call_context.h"
#include "rpc/server/connection_slot.h"
#include "rpc/server/inflate_gate.h"
#include "rpc/server/io_loops.h"
#include "rpc/server/line_throttle.h"
#include "rpc/server/plugin.h"
#include "rpc/server/port_stream.h"
#include "rpc/server/server_figures.h"
#include "rpc/server/service.h"
#include "rpc/server/stall_watch.h"
#include "rpc/server/worker_pool.h"
#include "rpc/tls/server_tls.h"

namespace rpc {

// Begins the texts of transport failures.
inline constexpr std::string_view kTransportPrefix = "rpc: ";
// Begins the texts of registration failures.
inline constexpr std::string_view kRegisterPrefix = "rpc.Register: ";
// The error text of a call refused for want of the right token.
inline constexpr std::string_view kUnauthorizedText = "rpc: unauthorized: missing or wrong token";
inline constexpr std::string_view kServerClosedText = "http: Server closed";

struct CallResult {
  protocol::RpcMessage reply;
  Error error;
};

// Decides which door an accepted socket goes to. The default sends a
// connection whose first byte is the frame magic to the binary door and
// closes any other.
class ConnectionRouter {
 public:
  virtual ~ConnectionRouter() = default;
  // Takes over a socket just accepted by the server's listener (I/O thread;
  // must not block). `slot` counts the connection against the server's
  // cap until it is dropped: the door that serves the socket keeps it for
  // the connection's life.
  virtual void route(boost::asio::ip::tcp::socket socket, ConnectionSlot slot) = 0;
  // Serving has ended; drop whatever is still being classified.
  virtual void close() {}
};

struct ServerOptions {
  // I/O threads, each with an event loop of its own, serving connections
  // once their door is known. One more thread accepts and classifies.
  int ioThreads = 2;
  // An I/O thread inside calls in place for longer than this is logged
  // (StallWatch); 0 switches the watch off.
  std::chrono::milliseconds stallBound{100};
  // The pool of methods that may block; its maxThreads is maxBlockingCalls.
  WorkerPool::Options workers;

  // What one peer may take; each limit hit is counted (ServerFigures).
  // A value of 0 switches a limit off.
  // A binary frame declaring a body longer than this closes its connection
  // before the body is read; a compressed payload may not inflate past it
  // (nor past protocol::kMaxInflatedSize when frames are not limited).
  uint32_t maxFrameBytes = 16 * 1024 * 1024;
  // Connections open on the port, every door and those still being
  // classified; one more is closed as soon as it is accepted.
  size_t maxConnections = 20000;
  // A connection whose first bytes name no door within this is closed.
  std::chrono::milliseconds classifyTimeout{10000};
  // A binary connection that sends nothing for this long is closed; 0 never.
  std::chrono::milliseconds binaryIdleTimeout{0};
  // Reply bytes a binary connection has not taken; above it the connection
  // is not read until its peer takes them.
  size_t maxPendingReplyBytes = 4 * 1024 * 1024;
  // Calls of methods that may block running at once (on the worker pool),
  // all doors; one more is answered Overloaded at once.
  size_t maxBlockingCalls = 256;
  // Compressed payloads inflated at once (InflateGate; only the binary door
  // takes them); 0: half the cores, at least one. One more waits for a
  // slot with its connection not read (BinaryConnection).
  size_t maxInflating = 0;

  // Where calls, connections, refusals, limit hits and handler failures are
  // counted; by default nowhere.
  ServerFigures figures;
};

// TLS on the port, beside the plain protocols.
struct PortTls {
  // The certificate (and the client authorities of mutual TLS); null: no
  // TLS, every connection is plain.
  std::shared_ptr<tls::ServerTls> tls;
  // A connection whose first bytes are not a TLS handshake is closed.
  bool required = false;
  // A handshake not done within this (counted from its first bytes) closes
  // the connection; 0 is 10 s.
  std::chrono::milliseconds handshakeTimeout{10000};
};

class BinaryConnection;
class RpcServer;

// The pace of a server's log lines about refused calls.
struct RefusalLog {
  std::atomic<int64_t> lastLine{0};    // steady nanoseconds of the last line
  std::atomic<uint64_t> unwritten{0};  // refusals since, not logged
};

// Counts one call as in flight for as long as it lives: a door takes one
// when it hands a request to a worker and drops it once the reply is handed
// to the connection (or the call ends without one).
class CallInFlight {
 public:
  CallInFlight() = default;
  explicit CallInFlight(RpcServer& server);
  CallInFlight(CallInFlight&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
  CallInFlight& operator=(CallInFlight&& other) noexcept;
  ~CallInFlight();

 private:
  RpcServer* server_ = nullptr;
};

class RpcServer {
 public:
  explicit RpcServer(ServerOptions options = {});
  // Stops serving, shuts every connection and waits for running calls.
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // ---- service side ----

  // Plug-ins are added before serving starts.
  void addPlugin(std::shared_ptr<ServerPlugin> plugin);

  // Builds the method table from the service's declared methods and stores
  // it under `name`, replacing any earlier entry, then runs the
  // ServiceRegistered hooks. The service's receiver must outlive the server.
  Error registerService(std::string_view name, const Service& receiver, std::string_view metadata);

  // The call step shared by every door: the reply to `request`, and the
  // error that the reply carries when the call failed.
  // `method`, when given, is the request's method as findMethod found it.
  CallResult dispatchCall(CallContext& ctx, const protocol::RpcMessage& request,
                          const MethodEntry* method = nullptr);

  // A call as every door makes it (dispatch.cpp): builds the call's context
  // from the connection, the time the request was read (nanoseconds since
  // the Unix epoch) and the request itself (its metadata, and a deadline
  // from its "__ServerTimeout" entry), runs dispatchCall, then merges the
  // reply metadata the method set into the reply: entries the server set
  // win, and an error reply's error text always does. `request` gives up its
  // metadata to the context.
  CallResult serveCall(std::shared_ptr<const ConnectionInfo> connection, int64_t readTime,
                       protocol::RpcMessage& request, const MethodEntry* method = nullptr);

  // The deadline a request's "__ServerTimeout" entry names, counted from
  // now; none when it has no valid one.
  static std::optional<CallContext::Clock::time_point> deadlineOf(
      const protocol::RpcMessage& request);

  // The method `service`.`method` as registered, or null. Valid for the
  // server's life. Any thread, no lock.
  const MethodEntry* findMethod(std::string_view service, std::string_view method) const;

  // The error reply to `request` that carries `error`.
  static CallResult refusedCall(const protocol::RpcMessage& request, Error error);

  static void setErrorReply(protocol::RpcMessage& reply, const Error& error);

  // With a non-empty token every call, by any door, must carry it under the
  // "__AUTH" metadata key ("Bearer <token>", or the token alone); any other
  // gets kUnauthorizedText before a method runs, and is counted and logged
  // (without what it carried). Set before serving starts.
  void requireToken(std::string token) { callToken_ = std::move(token); }

  std::vector<std::string> serviceNames() const;

  // ---- serving side ----

  // listen() then serve(): returns a listening failure at once, otherwise
  // when serving ends.
  Error serveNetwork(std::string_view network, std::string_view address);

  // Opens the listener ("tcp", "tcp4" or "tcp6"; address "host:port", an
  // empty host meaning every interface, port 0 any free port).
  Error listen(std::string_view network, std::string_view address);
  // Runs the accept loop on the calling thread until the listener fails or
  // close() is called, then runs the ServiceUnregistered hooks.
  Error serve();
  // Closes the listener; serve() then returns "http: Server closed".
  // Connections already open stay open.
  void close();

  // The bound address once listen() succeeded.
  std::optional<boost::asio::ip::tcp::endpoint> listeningAddress() const;

  // Replaces the default router; set it before serving.
  void setRouter(std::shared_ptr<ConnectionRouter> router);

  // Serves TLS on the port, whichever router classifies its connections
  // (takeTls, classifying.h): a connection that begins with a TLS handshake
  // is classified on its decrypted bytes, so every door serves it. Set
  // before serving; the holder's reloads reach new handshakes.
  void setTls(PortTls tls) { tls_ = std::move(tls); }
  const PortTls& tls() const { return tls_; }

  // The binary door: serves `stream` after running the ConnectionAccepted
  // hooks; `initialBytes` are bytes already read from it (decrypted). A
  // stream still on the accepting loop is first moved to a serving loop,
  // and served from there.
  void serveBinaryConnection(PortStream stream, std::string initialBytes, ConnectionSlot slot = {});

  // Connections are accepted and classified on a loop of their own, so that
  // traffic that never names a door (scanners, garbage) never wakes the
  // loops that serve. `stream`, when it is still plain and on that loop,
  // moved to the serving loop dealt next (the descriptor changes loops,
  // nothing is read or lost); any other stream as it is. A door starts a
  // stream moved so on its new loop (post to its executor).
  PortStream toServingLoop(PortStream stream);
  // True when `stream` lives on the accepting loop.
  bool onDoorLoop(PortStream& stream);

  const ServerOptions& options() const { return options_; }
  const ServerFigures& figures() const { return options_.figures; }
  // The pace of lines about peers' streams that cannot be read (a frame too
  // large, one that cannot be parsed): one a second at most, so that a flood
  // of connections sending garbage does not write one each; each event is
  // still counted or ends its connection.
  LineThrottle& unreadableLines() { return unreadableLines_; }
  // Connections accepted and not yet ended, every door.
  size_t openConnections() const { return openConnections_->load(); }
  // Reply bytes the open binary connections hold that their peers have not
  // taken yet.
  size_t pendingReplyBytes() const;

  WorkerPool& workers() { return workers_; }
  // Where every door inflates compressed payloads.
  InflateGate& inflateGate() { return inflateGate_; }
  // Runs a door's call on a worker, counted as in flight until it ends. A
  // call the pool cannot take (maxBlockingCalls are running, or no thread
  // can be started) is refused: `task` runs at once on the calling thread
  // with the error, of kind Overloaded, which the door answers. A task
  // without an argument is dropped when refused (and logged).
  void submitCall(std::function<void(const Error& refused)> task);
  void submitCall(std::function<void()> task);
  // The pool's refusal of a call as an error of kind Overloaded (counted).
  Error overloaded(WorkerPool::Refusal refusal, const std::string& why);

  // ---- graceful stop (graceful_stop.cpp) ----

  // Closes the listener: serve() returns and no connection is accepted any
  // more. Connections already open go on being served.
  void stopAccepting();
  // Calls taken by any door and not yet answered, plus binary connections
  // whose replies have not all left.
  size_t callsInFlight() const;
  // Waits until callsInFlight() is 0 or `deadline` has passed; true when
  // every reply has left.
  bool drain(std::chrono::steady_clock::time_point deadline);
  // Shuts every open binary connection and closes the HTTP doors.
  void closeConnections();

  // The I/O threads' stall reports so far.
  uint64_t stallsReported() const { return stallWatch_.reported(); }

 private:
  friend class BinaryConnection;
  friend class CallInFlight;

  using ServiceTable = std::map<std::string, std::shared_ptr<const ServiceEntry>, std::less<>>;

  void dispatchUncounted(CallContext& ctx, const protocol::RpcMessage& request,
                         const MethodEntry* method, CallResult& result);
  void runHooksUnregistered();
  void acceptNext();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void finishAcceptLoop(Error error);
  void closeOnStrand();
  void forget(uint64_t connectionId);
  void shutdownConnections();

  const ServerOptions options_;

  // Service side.
  std::vector<std::shared_ptr<ServerPlugin>> plugins_;
  std::mutex registerMutex_;
  std::vector<std::unique_ptr<const ServiceTable>> tables_;  // every table published
  std::atomic<const ServiceTable*> services_{nullptr};       // the newest
  std::string callToken_;
  RefusalLog refusalLog_;
  LineThrottle unreadableLines_{std::chrono::seconds(1)};

  // Serving side. The watch and the loops are declared first: destroyed
  // after every socket and timer that lives on them.
  StallWatch stallWatch_;
  IoLoops loops_;
  // Accepts and classifies (toServingLoop).
  IoLoops doorLoop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Serializes everything that touches the acceptor and the retry timer.
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
  std::shared_ptr<ConnectionRouter> router_;
  PortTls tls_;
  std::chrono::milliseconds retryDelay_{0};
  boost::asio::steady_timer retryTimer_;

  mutable std::mutex acceptMutex_;
  std::condition_variable acceptDone_;
  std::optional<Error> acceptResult_;
  std::optional<boost::asio::ip::tcp::endpoint> boundAddress_;
  bool closed_ = false;               // on the strand
  bool refusingConnections_ = false;  // on the strand: the last accept was over the cap

  mutable std::shared_mutex connectionsMutex_;
  std::unordered_map<uint64_t, std::weak_ptr<BinaryConnection>> connections_;
  std::atomic<uint64_t> nextConnectionId_{1};
  const std::shared_ptr<std::atomic<size_t>> openConnections_ =
      std::make_shared<std::atomic<size_t>>(0);
  InflateGate inflateGate_;

  mutable std::mutex inFlightMutex_;
  std::condition_variable inFlightDone_;
  size_t callsInFlight_ = 0;

  // Declared last: destroyed first, so running calls end before the rest.
  WorkerPool workers_;
};

}  // namespace rpc
