// The bounds of the HTTP doors against peers that are slow, greedy or whose
// requests make the door's own code throw.
#include "metrics/limits.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/beast/http.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "door_service.h"
#include "http_client.h"
#include "metrics/registry.h"
#include "rpc/http/growing_body.h"
#include "rpc/http/handler_guard.h"
#include "rpc/http/port_sharing.h"

namespace {

using httptest::Client;
using httptest::Headers;
using httptest::request;
using metrics::Limit;
using metrics::Site;
using namespace std::chrono_literals;

// Fifteen bytes long. The at-the-limit case pads it with 1024 - 15 spaces and the half-a-body case
// declares a Content-Length of 15, both written by hand, so a change of this text must be carried
// to both.
constexpr const char* kHelloBody = R"({"Name":"gate"})";

Headers gatewayHeaders(std::string method) {
  return {{"X-NFRPC-ServiceMethod", std::move(method)}, {"X-NFRPC-SerializeType", "1"}};
}

// Waits (at most ten seconds) until `read` gives at least `want`.
template <class Read>
bool waitFor(Read read, uint64_t want) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The deadline is looked at only after a read that fell short, so a figure already reached
  // returns at once. One that overshoots `want` passes too: an exact count needs a check of its
  // own.
  while (read() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

rpc::ServerOptions countedIn(metrics::Registry& registry) {
  rpc::ServerOptions options;
  options.figures = rpc::ServerFigures(registry);
  return options;
}

// A running server for one test. The constructor registers the service, lets `prepare` install the
// doors, listens and only then starts the serving thread, so `port` is set before a client can ask
// for it.
class Serving {
 public:
  explicit Serving(const std::function<void(rpc::RpcServer&)>& prepare)
      : server(countedIn(registry)) {
    EXPECT_FALSE(server.registerService("notification", service.describe(), ""));
    prepare(server);
    // Port 0 lets the system pick a free port, which is then read back from the listener.
    EXPECT_FALSE(server.listen("tcp", "127.0.0.1:0"));
    port = server.listeningAddress()->port();
    serving = std::thread([this] { (void)server.serve(); });
  }
  ~Serving() {
    // A test that gives up early can leave Slow calls hanging, so they are released before the
    // server is closed and its thread joined. A std::thread destroyed while still joinable would
    // terminate the program.
    service.openSlow();
    server.close();
    serving.join();
  }

  uint64_t hits(Site site, Limit limit) const { return server.figures().limitHits(site, limit); }
  uint64_t failures(Site site) const { return server.figures().handlerFailures(site); }

  httptest::DoorService service;
  // Must stay declared before `server`, whose options are built from it: members are initialised
  // in this order and destroyed in reverse.
  metrics::Registry registry;
  rpc::RpcServer server;
  unsigned short port = 0;
  std::thread serving;
};

// Bounds low enough to be reached within a test: 300 ms is far below the ten seconds the tests are
// ready to wait, and two hanging calls fill the bound on detached ones.
rpc::http::HttpLimits smallLimits() {
  rpc::http::HttpLimits limits;
  limits.maxBodyBytes = 1024;
  limits.headTimeout = 300ms;
  limits.bodyTimeout = 300ms;
  limits.idleTimeout = 300ms;
  limits.maxDetachedCalls = 2;
  return limits;
}

// Only the gateway: a half-sent head reaches the door at once (the JSON-RPC
// door would wait for the whole head to classify it).
std::function<void(rpc::RpcServer&)> gatewayOnly() {
  return [](rpc::RpcServer& server) {
    rpc::http::enablePortSharing(server, {.jsonRpc = false, .limits = smallLimits()});
  };
}

TEST(GrowingBody, DeclaredLengthIsNotReservedUpFront) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<rpc::http::GrowingStringBody> parser;
  // Equal to the declared length, so the head is accepted and only the reservation is in question.
  parser.body_limit(16 * 1024 * 1024);
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(16 * 1024 * 1024) +
      "\r\n\r\nabc";
  boost::beast::error_code ec;
  // Beast's parser is not eager by default, so this put stops after the head and leaves "abc"
  // unread. The next put hands over just those last three bytes.
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  parser.put(boost::asio::buffer(head.data() + head.size() - 3, 3), ec);
  EXPECT_LE(parser.get().body().capacity(), rpc::http::GrowingStringBody::kInitialReserve);
  EXPECT_EQ(parser.get().body(), "abc");
}

TEST(HttpLimits, BodiesBeyondTheLimitAreRefusedBeforeTheyAreRead) {
  Serving s(gatewayOnly());
  const uint64_t before = s.hits(Site::Gateway, Limit::MaxFrameBytes);
  // The second case sends one chunk of 0x800 = 2048 bytes, twice the limit, and no last chunk, so
  // its refusal cannot wait for the body's end. The third is 15 + 1009 = 1024 bytes exactly, and
  // trailing spaces leave the JSON valid.
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"declared over the limit, nothing sent",
       "POST /notification HTTP/1.1\r\nX-NFRPC-ServiceMethod: SayHello\r\n"
       "X-NFRPC-SerializeType: 1\r\nContent-Length: 4294967296\r\n\r\n",
       413},
      {"chunked, growing past the limit",
       "POST /notification HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(0x800, 'x') + "\r\n",
       413},
      {"at the limit",
       request("POST", "/notification", gatewayHeaders("SayHello"),
               std::string(kHelloBody) + std::string(1024 - 15, ' ')),
       200},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own connection, because the refused ones leave an unfinished body on
    // theirs.
    Client client(s.port);
    client.send(c.raw);
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 413) ++refused;
  }
  // Two refusals are expected: the body of exactly 1024 bytes must not be counted.
  EXPECT_EQ(s.hits(Site::Gateway, Limit::MaxFrameBytes) - before, refused);
}

// The doors pass a body on as the payload without inflating it, whatever its
// Content-Encoding: a gzip bomb costs its compressed size and fails as the
// undecodable argument it is.
TEST(HttpLimits, GzipBodiesAreNotInflated) {
  Serving s(gatewayOnly());
  std::string zeros(512 * 1024, '\0');
  // The worst-case size, for the buffer. compress2 replaces it with the length really written, to
  // which the buffer is then cut.
  uLongf size = compressBound(zeros.size());
  std::string bomb(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(bomb.data()), &size,
                      reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9),
            Z_OK);
  bomb.resize(size);
  // The compressed body has to fit the limit, or the door would refuse it for its size and the
  // test would say nothing about inflating.
  ASSERT_LT(bomb.size(), 1024u);
  Headers h = gatewayHeaders("SayHello");
  h.emplace_back("Content-Encoding", "gzip");
  auto r = httptest::roundTrip(s.port, request("POST", "/notification", h, bomb));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->header("X-NFRPC-MessageStatusType"), "Error");
}

TEST(HttpLimits, SlowHeadsBodiesAndIdleConnectionsAreClosed) {
  Serving s(gatewayOnly());
  struct Case {
    const char* name;
    std::string first;  // a whole request whose answer is read first, or empty
    std::string rest;   // then sent, never finished
    Limit limit;
  } cases[] = {
      {"half a head", "", "POST /notification HTTP/1.1\r\nHost: x\r\n", Limit::HeadTimeout},
      {"half a body", "",
       "POST /notification HTTP/1.1\r\nX-NFRPC-ServiceMethod: SayHello\r\n"
       "X-NFRPC-SerializeType: 1\r\nContent-Length: 15\r\n\r\n{\"Na",
       Limit::BodyTimeout},
      {"idle after an answer",
       request("POST", "/notification", gatewayHeaders("SayHello"), kHelloBody), "",
       Limit::IdleTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and its counters, so each takes its own starting figure.
    const uint64_t before = s.hits(Site::Gateway, c.limit);
    Client client(s.port);
    if (!c.first.empty()) {
      client.send(c.first);
      auto r = client.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    // Empty in the idle case, where the silence after the answer is what is timed.
    client.send(c.rest);
    // The server closes it; the client's own limit is ten seconds.
    EXPECT_TRUE(client.closedSilently()) << client.lastError.message();
    // The stream closes the socket as its timer fires, just before the
    // door hears of it and counts.
    EXPECT_TRUE(waitFor([&] { return s.hits(Site::Gateway, c.limit); }, before + 1));
  }
}

TEST(HttpLimits, NotificationsBeyondTheBoundHoldTheConnectionBack) {
  Serving s([](rpc::RpcServer& server) {
    rpc::http::enablePortSharing(server, {.gateway = false, .limits = smallLimits()});
  });
  const uint64_t before = s.hits(Site::JsonRpc, Limit::ReplyBacklog);
  constexpr int kSent = 10;
  std::string all;
  // Without an "id" each request is a JSON-RPC notification. All ten go out in one send on one
  // connection, so the later ones are already waiting while the first two hang.
  for (int i = 0; i < kSent; ++i) {
    all += request("POST", "/", {{"X-JSONRPC-2.0", "true"}},
                   R"({"method":"notification.Slow","params":{"Name":"n"}})");
  }
  Client client(s.port);
  client.send(all);
  ASSERT_TRUE(s.service.waitSlow(2));
  // The connection has stopped reading with the bound reached; no third
  // call can have started while the first two hang.
  ASSERT_TRUE(waitFor([&] { return s.hits(Site::JsonRpc, Limit::ReplyBacklog); }, before + 1));
  // An exact check, since waiting for two calls would not notice a third.
  EXPECT_EQ(s.service.slowEntered(), 2);
  s.service.openSlow();
  // Once the gate is open the connection must read on: every request held back is still answered,
  // and all ten calls reach the service.
  for (int i = 0; i < kSent; ++i) {
    auto r = client.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(s.service.waitSlow(kSent));
}

// A door whose own code throws: on the I/O thread (while taking the
// request) or on the worker (while answering).
class ThrowingDoor : public rpc::http::HttpHandler {
 public:
  ThrowingDoor(metrics::Door door, rpc::RpcServer& server) : door_(door), server_(server) {}
  void handle(rpc::http::HttpRequest request, rpc::http::Responder respond) override {
    // Leaves handle() before `respond` is used, so the client sees its connection close without an
    // answer.
    if (request.target == "/throw-here") throw std::bad_alloc();
    if (request.target == "/throw-later") {
      // The call outlives handle(), so it keeps its own copies of the connection and `respond`.
      // The guard turns the exception into a 500 that closes the connection.
      server_.submitCall([this, connection = request.connection, respond] {
        rpc::http::runGuarded(server_.figures(), door_, rpc::http::peerOf(connection), respond,
                              [] { throw std::runtime_error("lost"); });
      });
      return;
    }
    rpc::http::HttpResponse ok;
    ok.body = "fine";
    respond(std::move(ok));
  }
  metrics::Door door() const override { return door_; }

 private:
  metrics::Door door_;
  rpc::RpcServer& server_;
};

TEST(HttpLimits, HandlerThatThrowsEndsItsConnectionOnly) {
  for (metrics::Door door : {metrics::Door::Gateway, metrics::Door::JsonRpc}) {
    SCOPED_TRACE(metrics::kDoorNames[size_t(door)]);
    Serving s([door](rpc::RpcServer& server) {
      // The demultiplexer is put together by hand so that the throwing door stands where a real
      // one would, behind the matcher that belongs to it.
      auto demux = std::make_shared<rpc::http::PortDemux>(server);
      demux->addDoor({door == metrics::Door::Gateway ? rpc::http::matchHttpMethod
                                                     : rpc::http::matchJsonRpcHead},
                     std::make_shared<ThrowingDoor>(door, server));
      server.setRouter(demux);
    });
    // Sent to both doors, so that the same requests suit either matcher.
    const Headers headers{{"X-JSONRPC-2.0", "true"}};
    const uint64_t before = s.failures(metrics::siteOf(door));
    {
      Client client(s.port);
      client.send(request("GET", "/throw-here", headers));
      EXPECT_TRUE(client.closedSilently());
    }
    {
      Client client(s.port);
      client.send(request("GET", "/throw-later", headers));
      auto r = client.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->header("Connection"), "close");
    }
    // One failure from each path, the I/O thread and the worker, both counted under this door's
    // own site.
    EXPECT_EQ(s.failures(metrics::siteOf(door)) - before, 2u);
    // A new connection is still served, so neither exception harmed the server.
    auto r = httptest::roundTrip(s.port, request("GET", "/", headers));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fine");
  }
}

}  // namespace
