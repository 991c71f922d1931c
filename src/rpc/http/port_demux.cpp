#include "rpc/http/port_demux.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>

#include "base/console.h"
#include "base/exception_text.h"
#include "base/socket_options.h"
#include "rpc/http/http_session.h"
#include "rpc/protocol/message.h"
#include "rpc/server/classifying.h"

namespace rpc::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kFirstRead = 512;
constexpr size_t kLaterRead = 4096;

constexpr std::array<std::string_view, 8> kMethodNames = {"OPTIONS", "GET",    "HEAD",  "POST",
                                                          "PUT",     "DELETE", "TRACE", "CONNECT"};

// After a short read the reactor waits for the socket's next readiness edge
// before it reads again. When the peer's end of stream has already come
// (read here, or together with the bytes classified here), that edge is
// spent: the door's reader would wait for it forever and the socket would
// never be closed. Shutting the receiving side raises a new edge; the reader
// then sees the end of the stream as it would have anyway.
void wakeReaderIfPeerEnded(tcp::socket& socket) {
  if (!base::peerEndedOrFailed(socket.native_handle())) return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_receive, ignored);
}

// Holds a connection's slot against the port's cap for as long as the HTTP
// connection holds its handler, that is for the connection's life, and
// hands everything else to the door's own handler.
class SlotHoldingHandler final : public HttpHandler {
 public:
  SlotHoldingHandler(std::shared_ptr<HttpHandler> door, ConnectionSlot slot)
      : door_(std::move(door)), slot_(std::move(slot)) {}
  void handle(HttpRequest request, Responder respond) override {
    door_->handle(std::move(request), std::move(respond));
  }
  metrics::Door door() const override { return door_->door(); }

 private:
  const std::shared_ptr<HttpHandler> door_;
  const ConnectionSlot slot_;
};

}  // namespace

// ---- matchers ----

MatchResult matchBinary(std::string_view bytes, bool ended) {
  if (bytes.empty()) return ended ? MatchResult::NoMatch : MatchResult::NeedMore;
  return static_cast<uint8_t>(bytes[0]) == protocol::kMagicNumber ? MatchResult::Match
                                                                  : MatchResult::NoMatch;
}

MatchResult matchJsonRpcHead(std::string_view bytes, bool ended) {
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::need_more) return ended ? MatchResult::NoMatch : MatchResult::NeedMore;
  if (!parser.is_header_done()) return MatchResult::NoMatch;
  return parser.get()["X-JSONRPC-2.0"] == "true" ? MatchResult::Match : MatchResult::NoMatch;
}

MatchResult matchHttpMethod(std::string_view bytes, bool ended) {
  if (bytes.size() < 8 && !ended) return MatchResult::NeedMore;
  std::string_view head = bytes.substr(0, 8);
  for (std::string_view name : kMethodNames) {
    if (head.starts_with(name)) return MatchResult::Match;
  }
  return MatchResult::NoMatch;
}

// ---- PortDemux ----

PortDemux::PortDemux(RpcServer& server) : server_(server) {
  doors_.push_back(Door{{matchBinary}, nullptr});
}

PortDemux::~PortDemux() {
  close();
}

void PortDemux::addDoor(std::vector<Matcher> matchers, std::shared_ptr<HttpHandler> handler) {
  doors_.push_back(Door{std::move(matchers), std::move(handler)});
}

void PortDemux::close() {
  if (closing_.exchange(true)) return;
  for (const Door& door : doors_) {
    if (door.handler) door.handler->doorClosed();
  }
}

void PortDemux::route(tcp::socket socket, ConnectionSlot slot) {
  auto pending = std::make_shared<Classifying>(std::move(socket), std::move(slot));
  Classifying::startDeadline(pending, server_.options().classifyTimeout, server_.figures());
  readMore(pending);
}

void PortDemux::readMore(const std::shared_ptr<Pending>& pending) {
  std::string& bytes = pending->bytes;
  size_t old = bytes.size();
  size_t want = std::min(old == 0 ? kFirstRead : kLaterRead, kMaxExamined - old);
  bytes.resize(old + want);
  pending->stream.async_read_some(
      asio::buffer(bytes.data() + old, want),
      asio::bind_executor(pending->strand, [self = shared_from_this(), pending, old](
                                               const boost::system::error_code& ec, size_t n) {
        // Closed by the classify deadline.
        if (pending->settled) return;
        pending->bytes.resize(old + (ec ? 0 : n));
        bool ended = ec || pending->bytes.size() >= kMaxExamined;
        try {
          // The first bytes may begin TLS; the decrypted stream is then
          // classified from its start.
          if (old == 0 && !pending->stream.encrypted() &&
              takeTls(self->server_, pending,
                      [self](std::shared_ptr<Classifying> tls) { self->readMore(tls); })) {
            return;
          }
          self->decide(pending, ended);
        } catch (...) {
          // A matcher or a door that throws ends this connection only.
          console::errorf("%sclassifying a connection failed: %s", kTransportPrefix,
                          base::currentExceptionText());
          if (!pending->settled) pending->settle();
          pending->close();
        }
      }));
}

void PortDemux::decide(const std::shared_ptr<Pending>& pending, bool ended) {
  if (closing_) {
    pending->settle();
    return pending->close();
  }
  for (const Door& door : doors_) {
    for (const Matcher& matcher : door.matchers) {
      switch (matcher(pending->bytes, ended)) {
        case MatchResult::Match:
          return deliver(pending, door);
        case MatchResult::NeedMore:
          // A later door may only decide once this one has.
          if (!ended) return readMore(pending);
          break;
        case MatchResult::NoMatch:
          break;
      }
    }
  }
  pending->settle();
  pending->close();
}

void PortDemux::deliver(const std::shared_ptr<Pending>& pending, const Door& door) {
  pending->settle();
  wakeReaderIfPeerEnded(pending->stream.socket());
  if (!door.handler) {
    return server_.serveBinaryConnection(std::move(pending->stream), std::move(pending->bytes),
                                         std::move(pending->slot));
  }
  auto handler = std::make_shared<SlotHoldingHandler>(door.handler, std::move(pending->slot));
  SessionRules rules = doorRules(*door.handler, server_.figures());
  if (!server_.onDoorLoop(pending->stream)) {
    return serveHttpSession(std::move(pending->stream), std::move(pending->bytes),
                            std::move(handler), std::move(rules));
  }
  // Classified on the accepting loop: served from the loop it moves to.
  PortStream moved = server_.toServingLoop(std::move(pending->stream));
  auto executor = moved.get_executor();
  asio::post(executor, [moved = std::move(moved), bytes = std::move(pending->bytes),
                        handler = std::move(handler), rules = std::move(rules)]() mutable {
    serveHttpSession(std::move(moved), std::move(bytes), std::move(handler), std::move(rules));
  });
}

}  // namespace rpc::http
