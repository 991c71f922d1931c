// One TCP connection from this process to one server of another service.
//
// Any number of calls may be outstanding at once; each request gets the next
// sequence number (0 first, on every new connection) and its reply is
// matched by that number. The calling thread writes its own frame when the
// socket takes it at once; replies, and writes the socket could not take
// whole, run on the shared client event loop. A caller blocks only on its
// own call.
//
//   std::shared_ptr<ServerConnection> conn;
//   if (Error e = ServerConnection::open("tcp@127.0.0.1:6001", options, plugins, conn)) ...
//   Reply reply;
//   Error e = conn->call(CallContext::background(), "svc", "Method",
//                        Payload::of(request), Payload::of(reply));
//   conn->close();
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/socket_options.h"
#include "rpc/client/client_options.h"
#include "rpc/client/plugin.h"
#include "rpc/codec/payload.h"
#include "rpc/protocol/frame_buffer.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/message.h"

#if NF_HAVE_TLS
#include <boost/asio/ssl/stream.hpp>
#endif

namespace rpc::client {

inline constexpr size_t kReadBufferSize = 16384;

// Splits "network@address" at the first "@"; without one the network is "tcp".
void splitNetwork(std::string_view server, std::string& network, std::string& address);

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  // Dials `server` ("tcp@host:port" or "host:port") within the connect
  // timeout and starts reading. `plugins` may be null (no hooks).
  static base::Result<std::shared_ptr<ServerConnection>> open(std::string_view server,
                                                              const ClientOptions& options,
                                                              std::shared_ptr<PluginList> plugins);

  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // A nil `reply` makes a one-way call, which ends as soon as its frame is
  // written. Reply metadata, when the server sent any, goes to
  // `replyMetadata` if given.
  Error call(const CallContext& context, std::string_view servicePath, std::string_view method,
             const Payload& args, const Payload& reply,
             protocol::Metadata* replyMetadata = nullptr);

  // Outcome of a call started with start().
  using Done = std::function<void(const Error&)>;

  // Sends a call and returns at once. Unless it fails here (the error is
  // returned and `done` never runs), `done` runs exactly once with the
  // call's outcome, on the event loop or on this thread, and `reply` must
  // stay alive until then. The context's deadline travels to the server
  // but is not waited out here: the caller keeps its own time.
  Error start(const CallContext& context, std::string_view servicePath, std::string_view method,
              const Payload& args, const Payload& reply, Done done);

  // Fails every waiting call with "connection is shut down" and closes the
  // socket; a second close reports "connection is shut down".
  Error close();

  bool isClosing() const;
  bool isShutDown() const;
  const std::string& address() const { return address_; }

 private:
  struct PendingCall;
  struct WriteOp {
    protocol::FrameBuffer frame;
    size_t offset = 0;  // bytes already written
    std::function<void(Error)> done;
  };

  ServerConnection(std::string address, const ClientOptions& options,
                   std::shared_ptr<PluginList> plugins);

  struct Bounded {
    bool timedOut = false;
    boost::system::error_code error;
  };
  // Runs an operation on the strand within the connect timeout:
  // `start(done)` begins it and its handler calls done(error); at the
  // timeout the socket is closed. Waits for both.
  Bounded runBounded(
      const std::function<void(std::function<void(boost::system::error_code)>)>& start);
  Error dial(const std::string& address);
  // The client handshake on the connected socket, within the connect
  // timeout; `host` is the name or address the peer's certificate must have.
  Error handshake(const std::string& host, const std::string& prefix);
  void startRead();
  void onRead(const boost::system::error_code& ec, size_t n);
  // An error here ends the reader.
  Error handleFrame(const protocol::RpcMessage& frame);
  void end(bool endOfStream, const Error& failure);
  using PendingMap = std::map<uint64_t, std::shared_ptr<PendingCall>>;
  // Caller holds mutex_.
  void runHookLocked();
  // Empties pending_; caller holds mutex_.
  PendingMap takeAllLocked();
  // Ends every call of `calls` with `error`; caller holds no lock of this
  // connection.
  static void failAll(PendingMap calls, const Error& error);
  std::shared_ptr<PendingCall> takePending(uint64_t seq);

  // Registers `call` (unless one-way), encodes and writes its frame; the
  // call's end comes through `call`.
  Error send(const CallContext& context, std::string_view servicePath, std::string_view method,
             const Payload& args, const std::shared_ptr<PendingCall>& call, bool oneway,
             uint64_t& seq);

  // Writes on the calling thread while nothing is queued; false when the
  // socket would block, with `offset` past what was written. Caller holds
  // writeMutex_.
  bool writeNowLocked(const protocol::FrameBuffer& frame, size_t& offset, Error& error);
  // On the strand: writes the front of writes_ and goes on until it is empty.
  void writeNext();
  bool encrypted() const {
#if NF_HAVE_TLS
    return tls_ != nullptr;
#else
    return false;
#endif
  }

  const std::string address_;
  const ClientOptions options_;
  const std::shared_ptr<PluginList> plugins_;

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::socket socket_;
#if NF_HAVE_TLS
  // TLS over socket_ when the options ask for it; its reads and writes run
  // on the strand only (a frame is never written from the calling thread).
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
#endif
  // Touched only on the strand.
  std::array<char, kReadBufferSize> readBuffer_{};
  protocol::FrameParser parser_;

  // Guards writes_ and socketClosed_; the reader closes the socket under it,
  // so that no direct write can meet a descriptor number that was reused.
  std::mutex writeMutex_;
  // Frames left to the event loop, in order; while any is queued, later
  // frames queue behind it.
  std::deque<WriteOp> writes_;
  bool socketClosed_ = false;
  base::NativeSocket fd_{};

  mutable std::mutex mutex_;
  uint64_t nextSeq_ = 0;
  PendingMap pending_;
  bool closing_ = false;
  bool shutDown_ = false;
  bool hookRan_ = false;
};

}  // namespace rpc::client
