/*
 * Runs end-to-end checks against a live server whose single loopback port serves a binary frame
 * protocol, an HTTP gateway driven by headers, and JSON-RPC. The fixture registers one service
 * object under two names, lets the system choose a port and serves on a second thread, while the
 * tests write raw requests and compare the answers. Handlers and tests share the service's
 * counters and its gate, so a test waits on those rather than on elapsed time. A call to Slow
 * blocks until the gate opens, and TearDown opens it as well, so that a test which stops early can
 * still shut down.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../server/frame_client.h"
#include "door_service.h"
#include "http_client.h"
#include "rpc/http/port_sharing.h"

namespace {

using httptest::Client;
using httptest::Headers;
using httptest::request;
using httptest::roundTrip;
using ::testing::HasSubstr;

constexpr const char* kHelloBody = R"({"Name":"gate"})";
// Follows from the body above: SayHello puts its fixed greeting before Name, and RetCode keeps its
// default 0. Tests compare this text byte for byte, so member order and spacing count.
constexpr const char* kHelloReply = R"({"Data":"Hello from notification:gate","RetCode":0})";

// An empty serializeType leaves that header out altogether, which is how a test builds a request
// without one. In these tests "1" goes with JSON bodies and "3" with a MessagePack body.
Headers gatewayHeaders(std::string method, std::string serializeType = "1") {
  Headers h{{"X-NFRPC-ServiceMethod", std::move(method)}};
  if (!serializeType.empty()) h.emplace_back("X-NFRPC-SerializeType", std::move(serializeType));
  return h;
}

// The selecting header is added after the caller's extra ones, so a request can carry gateway
// headers too and still ask for JSON-RPC.
std::string jsonRpc(std::string_view body, Headers extra = {}) {
  extra.emplace_back("X-JSONRPC-2.0", "true");
  return request("POST", "/", extra, body);
}

// Each test gets a fresh fixture, and with it its own server, port and call count. Checks such as
// calls() being 0 therefore see nothing of other tests.
class DoorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.registerService("notification", service.describe(), ""));
    // The same object under a name with a dot in it, so that tests can show a service path may
    // contain one.
    ASSERT_FALSE(server.registerService("a.b", service.describe(), ""));
    rpc::http::enablePortSharing(server);
    // Port 0 lets the system pick a free port. The real number is known only after listen()
    // succeeds, so it is read back before any test connects.
    ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
    port = server.listeningAddress()->port();
    // serve() blocks until the server is closed, hence the thread of its own. That thread writes
    // `served`, so the field may be read only after the join.
    serving = std::thread([this] { served = server.serve(); });
  }
  // The order matters: the gate opens first so that Slow handlers still waiting can return,
  // close() then ends serve(), and only after that can the join finish. The thread has to be
  // joined here because destroying a joinable std::thread terminates the program.
  void TearDown() override {
    service.openSlow();
    server.close();
    serving.join();
  }

  // Declared before the server, and so destroyed after it: the server calls methods on this
  // object.
  httptest::DoorService service;
  rpc::RpcServer server;
  unsigned short port = 0;
  std::thread serving;
  base::Error served;
};

// ---- classification ----

TEST_F(DoorsTest, FrameMagicGoesToTheBinaryProtocol) {
  servertest::FrameClient client(*server.listeningAddress());
  rpc::protocol::RpcMessage m;
  m.setSerializeType(rpc::protocol::SerializeType::JSON);
  // The reply must bring this number back, which ties it to this request.
  m.setSeq(5);
  m.setServicePath("notification");
  m.setMethod("SayHello");
  m.setPayload(kHelloBody);
  client.send(m);
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->seq(), 5u);
  EXPECT_EQ(reply->payload(), kHelloReply);
}

// The header's name matches in any case, but its value must be exactly "true". With "True" or "1"
// the request goes to the gateway instead, which finds no service path in "/" and reports that in
// its error header, still with status 200.
TEST_F(DoorsTest, JsonRpcHeaderMustBeExactlyTrue) {
  const std::string body =
      R"({"jsonrpc":"2.0","method":"notification.SayHello","params":{"Name":"gate"},"id":1})";
  struct Case {
    std::string value;
    bool jsonRpc;
  } cases[] = {{"true", true}, {"True", false}, {"1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = roundTrip(port, request("POST", "/", {{"x-jsonrpc-2.0", c.value}}, body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    if (c.jsonRpc) {
      EXPECT_EQ(r->body,
                std::string(R"({"jsonrpc":"2.0","result":)") + kHelloReply + R"(,"id":1})");
    } else {
      EXPECT_EQ(r->header("X-NFRPC-ErrorMessage"), "empty servicepath");
    }
  }
}

// The door is chosen by a connection's first request and kept for the later ones. In each half the
// second request is shaped for the other door, so the form of its answer shows which door read it.
TEST_F(DoorsTest, KeptAliveConnectionStaysWithItsFirstDoor) {
  {
    Client c(port);
    c.send(jsonRpc(R"({"method":"notification.SayHello","params":{"Name":"gate"},"id":2})"));
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_THAT(first->body, HasSubstr(R"("id":2)"));
    // No JSON-RPC header, gateway headers: still JSON-RPC.
    c.send(request("POST", "/notification", gatewayHeaders("SayHello"),
                   R"({"method":"notification.SayHello","params":{"Name":"x"},"id":3})"));
    auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header("Content-Type"), "application/json");
    EXPECT_THAT(second->body, HasSubstr(R"("id":3)"));
  }
  {
    Client c(port);
    c.send(request("POST", "/notification", gatewayHeaders("SayHello"), kHelloBody));
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, kHelloReply);
    // The gateway keeps the connection in spite of the JSON-RPC header. The target "/" names no
    // service, so the gateway's own refusal comes back and the id 4 plays no part.
    c.send(jsonRpc(R"({"method":"notification.SayHello","params":{"Name":"gate"},"id":4})",
                   gatewayHeaders("SayHello")));
    auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header("X-NFRPC-ErrorMessage"), "empty servicepath");
  }
}

// Three openings that no door takes: a PATCH without the JSON-RPC header, text that is no request
// line, and a fragment cut short by the end of the stream.
TEST_F(DoorsTest, UnmatchedConnectionsAreClosedWithoutAnswer) {
  struct Case {
    std::string bytes;
    bool endsSending;  // the peer then says it sends no more
  } cases[] = {
      {request("PATCH", "/notification", gatewayHeaders("SayHello"), kHelloBody), false},
      {"hello there\r\n\r\n", false},
      {"GE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Client client(port);
    client.send(c.bytes);
    // "GE" could still grow into "GET", so the server can give up only once it learns that no more
    // bytes will come.
    if (c.endsSending) client.shutdownSend();
    EXPECT_TRUE(client.closedSilently());
  }
}

// Sends `bytes`, ends sending and tells whether the server then closed the
// connection within two seconds.
bool closedAfterPeerEnds(unsigned short port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Anything the server sends before closing is read and dropped, and the two seconds start again
  // after each piece. A poll() that times out returns 0 and leaves this false; recv() returning 0
  // (end of stream) or -1 (a reset, for example) makes it true.
  bool closed = false;
  pollfd ready{fd, POLLIN, 0};
  char sink[512];
  while (!closed && ::poll(&ready, 1, 2000) == 1) closed = ::recv(fd, sink, sizeof sink, 0) <= 0;
  ::close(fd);
  return closed;
}

// A peer that ends its side in the middle of its first request must not
// leave the socket open for good (nothing else would ever close it), also
// when its end of stream comes in the same moment as its bytes.
TEST_F(DoorsTest, PeerEndingMidRequestGetsItsConnectionClosed) {
  // The explicit length keeps the zero bytes. Without it the string would stop at the first of
  // them and hold one byte instead of 16.
  const std::string cutFrame("\x08\x00\x00\x30\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x40",
                             16);
  for (const std::string& bytes :
       {std::string("POST"), std::string("POST /notification HTTP/1.1\r\n"),
        std::string("GET / HTTP/1.1\r\nHost: x\r\nX-JSONRPC-2.0: tr"), cutFrame}) {
    SCOPED_TRACE(bytes);
    // Whether the end of the stream arrives together with the bytes or just after them depends on
    // timing, so each opening is tried twenty times to give both orders a chance.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(closedAfterPeerEnds(port, bytes)) << "attempt " << i;
  }
}

// The JSON-RPC header outweighs method and path: a PATCH without it is closed unanswered, and
// /any/path has no effect because the body names the service. Empty params leave Name empty, so
// the greeting ends at its colon.
TEST_F(DoorsTest, PatchWithJsonRpcHeaderIsServed) {
  auto r = roundTrip(port, request("PATCH", "/any/path", {{"X-JSONRPC-2.0", "true"}},
                                   R"({"method":"notification.SayHello","params":{},"id":9})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"jsonrpc":"2.0","result":{"Data":"Hello from notification:","RetCode":0},"id":9})");
}

// Two connections stay undecided, one without a single byte and one cut inside the header value,
// while a third must be served in full.
TEST_F(DoorsTest, SilentConnectionDelaysNobody) {
  Client silent(port);
  Client halfHead(port);
  halfHead.send("POST / HTTP/1.1\r\nX-JSONRPC-2.0: tr");
  auto r =
      roundTrip(port, request("POST", "/notification", gatewayHeaders("SayHello"), kHelloBody));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kHelloReply);
  // The half head finishes later and is served by the door it names.
  halfHead.send("ue\r\nContent-Length: 0\r\n\r\n");
  // "tr" and "ue" join to "true", which picks JSON-RPC. The body is empty and so holds no readable
  // request, which gives the parse error code.
  auto late = halfHead.read();
  ASSERT_TRUE(late);
  EXPECT_THAT(late->body, HasSubstr("-32700"));
}

}  // namespace

namespace {

// ---- gateway ----

TEST_F(DoorsTest, GatewayCallsTheMethod) {
  // The service path is the target without its leading slash and its query, so
  // "/notification?ignored=1" calls notification.
  auto r = roundTrip(port, request("POST", "/notification?ignored=1",
                                   {{"X-NFRPC-ServiceMethod", "SayHello"},
                                    {"X-NFRPC-SerializeType", "1"},
                                    {"X-NFRPC-MessageID", "77"},
                                    {"X-NFRPC-Version", "v1"}},
                                   kHelloBody));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kHelloReply);
  EXPECT_EQ(r->header("X-NFRPC-ServicePath"), "notification");
  EXPECT_EQ(r->header("X-NFRPC-ServiceMethod"), "SayHello");
  EXPECT_EQ(r->header("X-NFRPC-SerializeType"), "1");
  EXPECT_EQ(r->header("X-NFRPC-MessageID"), "77");
  EXPECT_EQ(r->header("X-NFRPC-Version"), "v1");
  // The two checks differ: on success the meta header is present but empty, while the status type
  // header is missing altogether.
  EXPECT_EQ(r->header("X-NFRPC-Meta"), "");
  EXPECT_EQ(r->header("X-NFRPC-MessageStatusType"), std::nullopt);
}

// Slow calls in flight through both doors, more of them than the server
// runs threads at the start, never keep a fast call on another connection
// waiting.
TEST_F(DoorsTest, SlowCallsNeverDelayAFastCallOnAnotherConnection) {
  // Four for each door make eight blocked calls, each on its own connection. Both quick calls must
  // be answered while all eight still wait.
  constexpr int kPerDoor = 4;
  // Client holds an io_context, which can't be moved, so the vector stores pointers. It also keeps
  // the connections open until the slow answers are read.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kPerDoor; ++i) {
    slow.push_back(std::make_unique<Client>(port));
    slow.back()->send(request("POST", "/notification", gatewayHeaders("Slow"), kHelloBody));
    slow.push_back(std::make_unique<Client>(port));
    slow.back()->send(jsonRpc(R"({"method":"notification.Slow","params":{"Name":"gate"},"id":1})"));
  }
  // All eight must be inside the handler before the quick calls start. Otherwise a quick call
  // could simply overtake a slow one that had not begun, and the test would prove nothing.
  ASSERT_TRUE(service.waitSlow(2 * kPerDoor));
  auto viaGateway =
      roundTrip(port, request("POST", "/notification", gatewayHeaders("SayHello"), kHelloBody));
  ASSERT_TRUE(viaGateway);
  EXPECT_EQ(viaGateway->body, kHelloReply);
  auto viaJsonRpc = roundTrip(
      port, jsonRpc(R"({"method":"notification.SayHello","params":{"Name":"gate"},"id":2})"));
  ASSERT_TRUE(viaJsonRpc);
  EXPECT_EQ(viaJsonRpc->body,
            std::string(R"({"jsonrpc":"2.0","result":)") + kHelloReply + R"(,"id":2})");
  service.openSlow();
  for (auto& c : slow) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_THAT(r->body, HasSubstr("slow:gate"));
  }
}

// Calls the HTTP doors took count as in flight: a graceful stop waits for
// them, and their answers still leave after accepting stopped.
TEST_F(DoorsTest, HttpCallsInFlightAreDrainedAfterAcceptingStops) {
  Client viaGateway(port);
  viaGateway.send(request("POST", "/notification", gatewayHeaders("Slow"), kHelloBody));
  Client viaJsonRpc(port);
  viaJsonRpc.send(jsonRpc(R"({"method":"notification.Slow","params":{"Name":"gate"},"id":1})"));
  ASSERT_TRUE(service.waitSlow(2));
  EXPECT_EQ(server.callsInFlight(), 2u);

  server.stopAccepting();
  // The gate is still shut, so this wait has to run into its 20 ms deadline and report failure.
  // The second one, after the gate opens, returns as soon as the calls are done; its 60 seconds
  // are only an upper bound.
  EXPECT_FALSE(server.drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  service.openSlow();
  EXPECT_TRUE(server.drain(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(server.callsInFlight(), 0u);
  // Read only after drain() reported success, so this shows that the answers were not lost when
  // the count of calls fell to zero.
  for (Client* c : {&viaGateway, &viaJsonRpc}) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->body, HasSubstr("slow:gate"));
  }
  // Comes after both answers have been read, so closing can't cut them off.
  server.closeConnections();
}

// The target alone would name "elsewhere", which is not registered, so a greeting proves that the
// header was used. The header name is in lower case here, and the dotted path is taken whole.
TEST_F(DoorsTest, GatewayServicePathHeaderWinsOverUrl) {
  Headers h = gatewayHeaders("SayHello", "3");
  h.emplace_back("x-nfrpc-servicepath", "a.b");
  // MessagePack of {"Name":"mp"}.
  auto r = roundTrip(port, request("PUT", "/elsewhere", h, "\x81\xa4Name\xa2mp"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("X-NFRPC-ServicePath"), "a.b");
  EXPECT_THAT(r->body, HasSubstr("Hello from notification:mp"));
}

// Authorization joins the metadata under the key __AUTH, and Echo sends everything back. A
// repeated key keeps its first value, so a=1&a=2 arrives as a=1. The keys come back in byte order,
// which puts "__AUTH" before "a".
TEST_F(DoorsTest, GatewayMetaAndAuthorizationTravelBothWays) {
  Headers h = gatewayHeaders("Echo");
  h.emplace_back("X-NFRPC-Meta", "b=x+y&a=1&a=2&c=%26%3D");
  h.emplace_back("Authorization", "Bearer t");
  auto r = roundTrip(port, request("POST", "/notification", h, "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("X-NFRPC-Meta"), "__AUTH=Bearer+t&a=1&b=x+y&c=%26%3D");
  EXPECT_THAT(r->body, HasSubstr(R"(__AUTH=Bearer t;a=1;b=x y;c=\u0026=;)"));
}

// The gateway refuses these requests from their headers alone, before any method runs. The status
// stays 200, so a client has to look at the status type header to notice the error.
TEST_F(DoorsTest, GatewayRefusalsAnswer200WithErrorHeaders) {
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    std::string error;
    // Both lists hold names without the "X-NFRPC-" prefix, which the loops below add.
    std::vector<std::string> present;  // protocol headers echoed in the answer
    std::vector<std::string> absent;
  } cases[] = {
      {"no serialize type",
       "/notification",
       gatewayHeaders("SayHello", ""),
       "empty serialized type",
       {"ServicePath", "ServiceMethod"},
       {"SerializeType"}},
      {"no service path",
       "/",
       gatewayHeaders("SayHello"),
       "empty servicepath",
       {"ServiceMethod", "SerializeType"},
       {"ServicePath"}},
      {"no method",
       "/notification",
       {{"X-NFRPC-SerializeType", "1"}},
       "empty servicemethod",
       {"ServicePath", "SerializeType"},
       {"ServiceMethod"}},
      {"bad message id",
       "/notification",
       {{"X-NFRPC-ServiceMethod", "SayHello"}, {"X-NFRPC-MessageID", "-1"}},
       "strconv.ParseUint: parsing \"-1\": invalid syntax",
       {"ServicePath", "MessageID"},
       {}},
      {"bad serialize type",
       "/notification",
       gatewayHeaders("SayHello", "one"),
       "strconv.Atoi: parsing \"one\": invalid syntax",
       {"ServicePath", "SerializeType"},
       {}},
      {"semicolon in meta",
       "/notification",
       {{"X-NFRPC-ServiceMethod", "SayHello"},
        {"X-NFRPC-SerializeType", "1"},
        {"X-NFRPC-Meta", "a=1;b=2"}},
       "invalid semicolon separator in query",
       {"Meta"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundTrip(port, request("POST", c.target, c.headers, kHelloBody));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("X-NFRPC-MessageStatusType"), "Error");
    // The "bad message id" case has no serialize type either, so its expected text also fixes the
    // order of the checks: the message id is read before a missing serialize type is reported.
    EXPECT_EQ(r->header("X-NFRPC-ErrorMessage"), c.error);
    for (const auto& name : c.present) EXPECT_TRUE(r->header("X-NFRPC-" + name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(r->header("X-NFRPC-" + name)) << name;
  }
  EXPECT_EQ(service.calls(), 0);
}

// The headers are well formed here and the call itself fails: while finding the service, method or
// codec, while decoding an empty body ("EOF" for both serialize types), or inside the method. Such
// failures answer 500, unlike the refusals with their 200.
TEST_F(DoorsTest, GatewayCallFailuresAnswer500) {
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::string error;
  } cases[] = {
      {"POST", "/nosuch", gatewayHeaders("SayHello"), kHelloBody, "rpc: can't find service nosuch"},
      {"POST", "/notification", gatewayHeaders("Nope"), kHelloBody, "rpc: can't find method Nope"},
      {"POST", "/notification", gatewayHeaders("SayHello", "9"), kHelloBody,
       "can not find codec for 9"},
      {"GET", "/notification", gatewayHeaders("SayHello", "1"), "", "EOF"},
      {"GET", "/notification", gatewayHeaders("SayHello", "3"), "", "EOF"},
      {"POST", "/notification", gatewayHeaders("Fail"), "{}", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = roundTrip(port, request(c.method, c.target, c.headers, c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("X-NFRPC-MessageStatusType"), "Error");
    EXPECT_EQ(r->header("X-NFRPC-ErrorMessage"), c.error);
  }
}

// The header's presence decides, not its value: "false" still makes the call one-way, and the
// answer carries no result.
TEST_F(DoorsTest, GatewayOnewayEvenWhenFalse) {
  Headers h = gatewayHeaders("SayHello");
  h.emplace_back("X-NFRPC-Oneway", "false");
  auto r = roundTrip(port, request("POST", "/notification", h, kHelloBody));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // Read without waiting, so the method must have run before the answer left. JSON-RPC
  // notifications differ, and their test has to wait.
  EXPECT_EQ(service.calls(), 1);
}

TEST_F(DoorsTest, GatewayOtherMethods) {
  Client c(port);
  c.send(request("OPTIONS", "/notification"));
  auto options = c.read();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->header("Allow"), "GET, OPTIONS, POST, PUT");
  EXPECT_EQ(options->body, "");
  // PATCH gets a 405 only because the OPTIONS request has already given this connection to the
  // gateway. As the first request of a connection it would be closed without an answer.
  for (const char* method : {"DELETE", "TRACE", "PATCH"}) {
    c.send(request(method, "/notification"));
    auto r = c.read();
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->header("Allow"), "GET, OPTIONS, POST, PUT");
    EXPECT_EQ(r->body, "Method Not Allowed\n");
  }
  c.send(request("HEAD", "/notification"));
  // An answer to HEAD has no body even when it states a length, and read() would otherwise wait
  // for bytes that never come. The flag stays set, so HEAD is sent last.
  c.expectHeadResponse(true);
  auto head = c.read();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(service.calls(), 0);
}

// ---- JSON-RPC ----

TEST_F(DoorsTest, JsonRpcAnswers) {
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notification.SayHello","params":{"Name":"gate"},"id":1})",
       std::string(R"({"jsonrpc":"2.0","result":)") + kHelloReply + R"(,"id":1})"},
      // Member names in any case, unknown members skipped.
      {R"({"METHOD":"a.b.SayHello","Params":{"Name":"ab"},"extra":[1,{"x":null}],"Id":"7"})",
       R"({"jsonrpc":"2.0","result":{"Data":"Hello from notification:ab","RetCode":0},"id":"7"})"},
      {R"({"method":"notification.SayHello","params":{},"id":""})",
       R"({"jsonrpc":"2.0","result":{"Data":"Hello from notification:","RetCode":0},"id":0})"},
      {R"({"method":"notification.SayHello","params":null,"id":-3})",
       R"({"jsonrpc":"2.0","result":{"Data":"Hello from notification:","RetCode":0},"id":-3})"},
      {R"({"method":"SayHello","params":{},"id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"must contains servicepath and method","data":null},"id":7})"},
      {R"({"method":".SayHello","params":{},"id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"must contains servicepath and method","data":null},"id":7})"},
      {R"({"method":"notification.","params":{},"id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"rpc: can't find method ","data":null},"id":7})"},
      {R"({"method":"notification.SayHello","id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"EOF","data":null},"id":8})"},
      {R"({"method":"notification.Fail","params":{},"id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"refused","data":null},"id":8})"},
      {R"({"jsonrpc":"1.0","method":"notification.SayHello","params":{},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid RPC version 1.0","data":null}})"},
  };
  // One connection carries all the cases, so an error answer must leave it usable for the next
  // request.
  Client c(port);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    c.send(jsonRpc(k.body));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    // The id returns in the type it came in, "7" as a string and -3 as a number, except that an
    // empty string becomes 0. The answer to a wrong version has no id at all.
    EXPECT_EQ(r->body, k.answer);
  }
}

// Each body is rejected as a whole, so even {"method":7,"id":1}, whose id is readable, is answered
// without it. An array is refused too, which means that batches are not served.
TEST_F(DoorsTest, JsonRpcUnreadableRequestsAnswerParseErrorWithoutId) {
  for (std::string body : {"not json", R"([{"method":"notification.SayHello","id":1}])",
                           R"({"method":"notification.SayHello","id":1.5})",
                           R"({"method":"notification.SayHello","id":true})",
                           R"({"method":7,"id":1})", R"({"method":"a.B","id":1)"}) {
    SCOPED_TRACE(body);
    auto r = roundTrip(port, jsonRpc(body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->body, HasSubstr(R"({"code":-32700,"message":")"));
    EXPECT_THAT(r->body, ::testing::Not(HasSubstr(R"("id")")));
  }
  EXPECT_EQ(service.calls(), 0);
}

// A missing id and an id of null both mark a notification. Its answer is an empty 200 even when
// the call can't be carried out, so the client never learns of a failure. The answer doesn't wait
// for the method, hence the wait on the call count at the end.
TEST_F(DoorsTest, JsonRpcNotificationsAnswerAtOnceAndStillRun) {
  Client c(port);
  for (std::string body :
       {R"({"method":"notification.SayHello","params":{"Name":"n"}})",
        R"({"method":"notification.SayHello","params":null,"id":null})",
        R"({"method":"notification.SayHello"})", R"({"method":"SayHello","params":{}})"}) {
    c.send(jsonRpc(body));
    auto r = c.read();
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
  }
  // The first two reach the method; the third fails to decode, the last
  // names no service.
  EXPECT_TRUE(service.waitCalls(2));
}

// The gateway refuses a semicolon in the meta header. This door drops the pair "bad=%zz;" with its
// broken escape and carries on with k=v.
TEST_F(DoorsTest, JsonRpcUnreadableMetaDoesNotFailTheCall) {
  // The pairs that read cleanly still reach the method, beside __AUTH.
  auto r =
      roundTrip(port, jsonRpc(R"({"method":"notification.Echo","params":{},"id":1})",
                              {{"X-NFRPC-Meta", "k=v&bad=%zz;"}, {"Authorization", "Basic x"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"jsonrpc":"2.0","result":{"Data":"__AUTH=Basic x;k=v;","RetCode":0},"id":1})");
  EXPECT_EQ(r->header("X-NFRPC-Meta"), "__AUTH=Basic+x&k=v");
}

// ---- limits ----

TEST_F(DoorsTest, OversizedHeadAndBodyAreRefused) {
  std::string big(9000, 'h');
  const std::string headTooLarge = "Request Header Fields Too Large\n";
  const std::string bodyTooLarge = "Payload Too Large\n";
  struct Case {
    // The last two cases declare 16777217 bytes, one more than 16 MiB (2^24), and send no body.
    // The refusal must therefore come from the declared length alone.
    std::string raw;
    int status;
    std::string body;  // says what the status line says
  } cases[] = {
      {request("POST", "/notification", {{"X-Big", big}}), 431, headTooLarge},
      {request("POST", "/", {{"X-JSONRPC-2.0", "true"}, {"X-Big", big}}), 431, headTooLarge},
      {"POST /notification HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", 413, bodyTooLarge},
      {"POST / HTTP/1.1\r\nX-JSONRPC-2.0: true\r\nContent-Length: 16777217\r\n\r\n", 413,
       bodyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Client client(port);
    client.send(c.raw);
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Connection"), "close");
  }
  // Up to the limit is fine.
  auto r = roundTrip(port, request("POST", "/notification", gatewayHeaders("SayHello"),
                                   std::string(kHelloBody) + std::string(1 << 20, ' ')));
  // The body was 15 bytes of JSON and 1048576 spaces. White space after the value does no harm, so
  // the usual reply comes back.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kHelloReply);
}

}  // namespace
