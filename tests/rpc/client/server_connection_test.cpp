/*
 * Drives a client connection against a scripted TestServer, from numbering requests to failing the
 * calls that wait when the connection ends. Each test gives the server a handler that answers,
 * stays silent, closes or sends damaged replies, then checks the call's Error, the reply record
 * and whether the connection is still usable. Tests that need a call in flight run it on another
 * thread and wait until the server has its request before going on. A CountingPlugin shows that
 * the close hook runs once, whichever side ends the connection.
 */
#include "rpc/client/server_connection.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "test_records.h"
#include "test_server.h"

namespace rpc::client {
namespace {

using namespace testing;
using protocol::MessageStatus;

// A failed open is recorded as a test failure and yields null.
std::shared_ptr<ServerConnection> mustOpen(const TestServer& server,
                                           std::shared_ptr<PluginList> plugins = nullptr) {
  auto conn = ServerConnection::open(server.address(), ClientOptions{}, plugins);
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  return conn.valueOr(nullptr);
}

// Makes a blocking "svc.Add" call; against echo(), a successful one leaves a + 1 in answer.Sum.
Error callOn(ServerConnection& conn, Answer& answer, int64_t a = 1,
             const CallContext& ctx = CallContext::background()) {
  Args args{a, "x"};
  return conn.call(ctx, "svc", "Add", Payload::of(args), Payload::of(answer));
}

// Answers every request with Sum = A + 1.
void echo(const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
  // A one-way caller waits for no reply, so none is sent.
  if (r.isOneway()) return;
  Args args;
  (void)CodecTable::find(CodecTable::kMsgPack)->decode(r.payload(), Payload::of(args));
  c->reply(r, Answer{args.A + 1});
}

TEST(ServerConnection, NumbersRequestsFromZeroOnEveryConnection) {
  TestServer server(echo);
  // The server outlives both connections and records their requests in one list, so the six
  // sequence numbers must read 0, 1, 2, 0, 1, 2.
  for (int round = 0; round < 2; ++round) {
    auto conn = mustOpen(server);
    for (int64_t i = 0; i < 3; ++i) {
      Answer answer;
      ASSERT_FALSE(callOn(*conn, answer, i));
      EXPECT_EQ(answer.Sum, i + 1);
    }
    conn->close();
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].seq(), i % 3);
    EXPECT_EQ(requests[i].servicePath(), "svc");
    EXPECT_EQ(requests[i].method(), "Add");
    EXPECT_FALSE(requests[i].isOneway());
    EXPECT_EQ(requests[i].serializeType(), protocol::SerializeType::MsgPack);
    // The background context has no deadline, so no time limit may be sent.
    EXPECT_FALSE(requests[i].metadata() && requests[i].metadata()->count("__ServerTimeout"));
  }
}

TEST(ServerConnection, OneWayCallEndsWhenWrittenAndWaitsForNothing) {
  TestServer server(nullptr);  // never answers
  auto conn = mustOpen(server);
  Args args{7, "y"};
  // The empty reply Payload makes the call one-way. As the server never answers, the call can
  // return only by not waiting.
  EXPECT_FALSE(conn->call(CallContext::background(), "svc", "Tell", Payload::of(args), Payload()));
  // The call ends once its request is written, which may be before the server has read it.
  ASSERT_TRUE(server.waitRequests(1));
  EXPECT_TRUE(server.requests()[0].isOneway());
}

// An error reply's payload reaches the reply record whether or not the
// reply carries metadata; one that does not decode is ignored.
TEST(ServerConnection, ErrorRepliesFollowTheMetadata) {
  // In MessagePack 0x81 opens a map of one pair, 0xa3 a string of three bytes, and 0x29 is the
  // number 41.
  const std::string answer41 = "\x81\xa3Sum\x29";  // {"Sum": 41} in MessagePack
  // All replies carry the Error status, yet the metadata decides the outcome. Without metadata the
  // call succeeds; with metadata but no "__rpc_error__" it fails with an empty text. The payload
  // is decoded in either case, so a call can fail and still fill Sum with 41, while the
  // undecodable byte 0xc1 leaves Sum at 0.
  struct Case {
    std::optional<protocol::Metadata> metadata;
    std::string payload;
    bool wantError;
    std::string wantText;
    int64_t wantSum;
  } cases[] = {
      {protocol::Metadata{{"__rpc_error__", "user is offline"}}, "", true, "user is offline", 0},
      {protocol::Metadata{{"other", "v"}}, "", true, "", 0},
      {std::nullopt, "", false, "", 0},
      {protocol::Metadata{{"__rpc_error__", "user is offline"}}, answer41, true, "user is offline",
       41},
      {std::nullopt, answer41, false, "", 41},
      {std::nullopt, "\xc1", false, "", 0},
  };
  for (const Case& c : cases) {
    TestServer server([&](const std::shared_ptr<TestConn>& conn, const RpcMessage& r) {
      if (r.method() == "Fail") {
        RpcMessage m = protocol::makeReply(r);
        m.setStatus(MessageStatus::Error);
        m.metadata() = c.metadata;
        m.setPayload(c.payload);
        conn->send(m);
      } else {
        // Other methods are answered normally, which lets the "Add" call below test the same
        // connection after the failure.
        echo(conn, r);
      }
    });
    auto conn = mustOpen(server);
    Args args;
    Answer answer;
    Error e = conn->call(CallContext::background(), "svc", "Fail", Payload::of(args),
                         Payload::of(answer));
    EXPECT_EQ(bool(e), c.wantError);
    EXPECT_EQ(e.text(), c.wantText);
    EXPECT_EQ(answer.Sum, c.wantSum);
    if (c.wantError) {
      EXPECT_EQ(e.kind(), Error::Kind::Service);
    }
    // The connection stays usable.
    EXPECT_FALSE(callOn(*conn, answer, 4));
    EXPECT_EQ(answer.Sum, 5);
  }
}

TEST(ServerConnection, UndecodableReplyEndsTheConnectionForEveryWaitingCall) {
  // Declared before the server, so they outlive the handler that uses them.
  std::vector<std::pair<std::shared_ptr<TestConn>, RpcMessage>> held;
  std::mutex m;
  TestServer server([&](const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
    std::lock_guard lock(m);
    held.emplace_back(c, r);
    // The first request goes unanswered until the second arrives, so both calls are waiting when
    // the damaged reply comes.
    if (held.size() == 2) {
      RpcMessage reply = protocol::makeReply(held[0].second);
      reply.setPayload("\xc1");  // never valid MessagePack
      c->send(reply);
    }
  });
  auto plugins = std::make_shared<PluginList>();
  auto counter = std::make_shared<CountingPlugin>();
  plugins->add(counter);
  auto conn = mustOpen(server, plugins);
  Answer a1, a2;
  auto first = std::async(std::launch::async, [&] { return callOn(*conn, a1, 1); });
  // Fixes the order: held[0] is surely the first call's request, and the damaged reply is
  // addressed to that call.
  ASSERT_TRUE(server.waitRequests(1));
  auto second = std::async(std::launch::async, [&] { return callOn(*conn, a2, 2); });
  Error e1 = first.get(), e2 = second.get();
  EXPECT_EQ(e1.kind(), Error::Kind::Service);
  EXPECT_FALSE(e1.text().empty());
  // Both calls end with the same text, but only the one whose reply was damaged gets the Service
  // kind; the other merely lost its connection.
  EXPECT_EQ(e2.text(), e1.text());
  EXPECT_NE(e2.kind(), Error::Kind::Service);
  EXPECT_TRUE(conn->isShutDown());
  EXPECT_EQ(counter->closes.load(), 1);
  EXPECT_EQ(callOn(*conn, a1).text(), "connection is shut down");
}

TEST(ServerConnection, UnknownReplyCodecIsAServiceError) {
  TestServer server([](const std::shared_ptr<TestConn>& c, const RpcMessage& r) {
    RpcMessage reply = protocol::makeReply(r);
    reply.header()[3] = 0x90;  // serialization code 9
    // An empty MessagePack map, valid in itself, so the failure comes from the codec number and
    // not from the payload.
    reply.setPayload("\x80");
    c->send(reply);
  });
  auto conn = mustOpen(server);
  Answer answer;
  Error e = callOn(*conn, answer);
  EXPECT_EQ(e, Error::service("unsupported codec"));
  // Unlike a payload that fails to decode, an unknown codec fails just this call and leaves the
  // connection open.
  EXPECT_FALSE(conn->isShutDown());
}

TEST(ServerConnection, PeerCloseFailsWaitingCallsAndRunsHookOnce) {
  TestServer server([](const std::shared_ptr<TestConn>& c, const RpcMessage&) { c->close(); });
  auto plugins = std::make_shared<PluginList>();
  auto counter = std::make_shared<CountingPlugin>();
  plugins->add(counter);
  auto conn = mustOpen(server, plugins);
  Answer answer;
  // The call that was waiting learns how the connection ended; later calls are refused with the
  // general text.
  EXPECT_EQ(callOn(*conn, answer).text(), "unexpected EOF");
  EXPECT_TRUE(conn->isShutDown());
  EXPECT_EQ(callOn(*conn, answer).text(), "connection is shut down");
  // The connection is already down, so this close must not run the hook a second time.
  conn->close();
  EXPECT_EQ(counter->closes.load(), 1);
}

TEST(ServerConnection, CloseFailsWaitingCallsAndRefusesASecondClose) {
  TestServer server(nullptr);
  auto plugins = std::make_shared<PluginList>();
  auto counter = std::make_shared<CountingPlugin>();
  plugins->add(counter);
  auto conn = mustOpen(server, plugins);
  Answer answer;
  auto waiting = std::async(std::launch::async, [&] { return callOn(*conn, answer); });
  // Without this wait, close() could come before the call was sent, and the test would not cover a
  // waiting call.
  ASSERT_TRUE(server.waitRequests(1));
  EXPECT_FALSE(conn->close());
  EXPECT_EQ(waiting.get().text(), "connection is shut down");
  // The first close succeeds and the second reports the shutdown, without running the hook again.
  EXPECT_EQ(conn->close().text(), "connection is shut down");
  EXPECT_TRUE(conn->isClosing());
  EXPECT_EQ(counter->closes.load(), 1);
}

TEST(ServerConnection, DeadlineTravelsWithTheRequestAndEndsTheCall) {
  TestServer server(nullptr);
  auto conn = mustOpen(server);
  Answer answer;
  Error e = callOn(*conn, answer, 1, CallContext::withTimeout(std::chrono::milliseconds(200)));
  EXPECT_EQ(e, Error::deadline("context deadline exceeded"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The server is told the time left in milliseconds, not the full timeout, so some of the 200 may
  // already be used up.
  int left = std::stoi(std::string(requests[0].metadataValue("__ServerTimeout")));
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 200);
  // A late reply to the abandoned call is ignored and the connection goes on.
  EXPECT_FALSE(conn->isShutDown());
}

// Timeouts past what the clock can add without wrapping mean no practical
// limit: the call is answered and the server is told a positive time.
TEST(ServerConnection, TimeoutsBeyondTheClockRangeAreAnsweredNormally) {
  TestServer server(echo);
  auto conn = mustOpen(server);
  // The first value is just past the range of 64-bit nanoseconds: 9.3e12 ms is 9.3e18 ns, while
  // INT64_MAX is about 9.22e18. The others overflow by far more. A wrapped sum would put the
  // deadline in the past and fail the call at once.
  const std::chrono::milliseconds timeouts[] = {
      std::chrono::milliseconds(9'300'000'000'000),
      std::chrono::milliseconds(INT64_MAX / 1000),
      std::chrono::milliseconds::max(),
  };
  for (size_t i = 0; i < std::size(timeouts); ++i) {
    CallContext ctx = CallContext::withTimeout(timeouts[i]);
    EXPECT_FALSE(ctx.expired()) << i;
    Answer answer;
    Error e = callOn(*conn, answer, 1, ctx);
    EXPECT_FALSE(e) << i << ": " << e.text();
    EXPECT_EQ(answer.Sum, 2) << i;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(timeouts));
  for (const auto& r : requests) {
    EXPECT_GT(std::stoll(std::string(r.metadataValue("__ServerTimeout"))), 0);
  }
  // At the other end of the range, the most negative timeout must count as expired and not wrap
  // into a distant deadline.
  EXPECT_TRUE(CallContext::withTimeout(std::chrono::milliseconds::min()).expired());
}

// Frames far larger than the socket's send buffer are partly written by the
// caller and finished by the event loop; the small calls made meanwhile must
// queue behind them, or the server would read a frame cut by another.
TEST(ServerConnection, FramesTheSocketCannotTakeWholeStayWholeAmongOthers) {
  TestServer server(echo);
  auto conn = mustOpen(server);
  // 8 MiB, sent by the calls with even i; the odd ones send a few bytes in between.
  const std::string big(8 << 20, 'b');
  std::vector<std::future<std::pair<Error, int64_t>>> calls;
  for (int64_t i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      Args args{i, i % 2 == 0 ? big : "small"};
      Answer answer;
      Error e = conn->call(CallContext::background(), "svc", "Add", Payload::of(args),
                           Payload::of(answer));
      return std::pair{e, answer.Sum};
    }));
  }
  for (int64_t i = 0; i < 6; ++i) {
    // Requests may reach the server in any order, but calls[i] must get i + 1, which shows that
    // each reply found its own call.
    auto [e, sum] = calls[i].get();
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(sum, i + 1);
  }
  EXPECT_FALSE(conn->isShutDown());
  EXPECT_EQ(server.requests().size(), 6u);
}

// A reply cut across reads, and one larger than the read buffer, arrive
// whole: the reader keeps a frame's head until its rest comes, and reads on
// after a read that filled its buffer although nothing more arrives.
TEST(ServerConnection, RepliesCutAcrossReadsOrLargerThanTheReadBufferArriveWhole) {
  // Declared before the connection, whose calls end into them.
  std::promise<Error> firstEnded, secondEnded;
  // Set once the rest of the second reply is written; it releases the first call's callback, which
  // waits on restIn.
  std::promise<void> restWritten;
  std::shared_future<void> restIn = restWritten.get_future().share();
  Args firstReply, secondReply;
  std::mutex m;
  std::shared_ptr<TestConn> peer;
  TestServer server([&](const std::shared_ptr<TestConn>& c, const RpcMessage&) {
    std::lock_guard lock(m);
    // Nothing is answered here; the test keeps the peer and writes the reply bytes itself.
    peer = c;
  });
  auto conn = mustOpen(server);
  const Args args{1, "x"};
  // The first call's end holds the client's reader until the whole second
  // reply sits in the socket, so that the reader meets it in full-buffer
  // reads with nothing arriving after them.
  ASSERT_FALSE(conn->start(CallContext::background(), "svc", "Echo", Payload::of(args),
                           Payload::of(firstReply), [&, restIn](const Error& e) {
                             // Reported before waiting: the test thread sends the rest only after
                             // seeing this result, so the reverse order would leave both sides
                             // waiting for each other.
                             firstEnded.set_value(e);
                             restIn.wait();
                           }));
  ASSERT_FALSE(conn->start(CallContext::background(), "svc", "Echo", Payload::of(args),
                           Payload::of(secondReply),
                           [&](const Error& e) { secondEnded.set_value(e); }));
  // The replies are built from the recorded requests, so both must have arrived.
  ASSERT_TRUE(server.waitRequests(2));
  // Returns the encoded reply as plain bytes, which can then be cut at any point.
  auto frameOf = [](const RpcMessage& request, const Args& record) {
    RpcMessage reply = protocol::makeReply(request);
    std::string payload;
    (void)CodecTable::find(CodecTable::kMsgPack)->encode(Payload::of(record), payload);
    reply.setPayload(std::move(payload));
    protocol::FrameBuffer frame;
    (void)protocol::encodeFrame(reply, frame);
    return std::string(frame.view());
  };
  const auto requests = server.requests();
  // More than three read buffers long, so the second reply cannot arrive in a single read.
  const std::string big(3 * kReadBufferSize + 5, 'z');
  const std::string second = frameOf(requests[1], Args{2, big});
  constexpr size_t kCut = 20;  // inside the header
  std::shared_ptr<TestConn> c;
  {
    std::lock_guard lock(m);
    c = peer;
  }
  // The first reply whole and the head of the second in one write.
  c->sendRaw(frameOf(requests[0], Args{1, "small"}) + second.substr(0, kCut));
  auto first = firstEnded.get_future();
  // Bounded, so that a reader that loses bytes fails the test and does not hang it.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_EQ(firstReply.Text, "small");
  // Continues exactly at the cut; the client must join these bytes to the 20 it already holds.
  c->sendRaw(second.substr(kCut));
  c->after([&] { restWritten.set_value(); });
  auto rest = secondEnded.get_future();
  ASSERT_EQ(rest.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(rest.get());
  EXPECT_EQ(secondReply.Text, big);
  conn->close();
}

TEST(ServerConnection, RefusedDialReportsTheDialError) {
  std::string address = "127.0.0.1:" + std::to_string(closedPort());
  auto conn = ServerConnection::open(address, ClientOptions{}, nullptr);
  // The address appears in the text without a network prefix, and "tcp" is named as the network
  // used.
  EXPECT_EQ(conn.error().text(), "dial tcp " + address + ": connect: Connection refused");
}

TEST(ServerAddress, SplitsAtTheFirstAt) {
  std::string network, address;
  splitNetwork("tcp@1.2.3.4:5", network, address);
  EXPECT_EQ(network + "|" + address, "tcp|1.2.3.4:5");
  splitNetwork("localhost:8600", network, address);
  EXPECT_EQ(network + "|" + address, "tcp|localhost:8600");
  // Later '@' signs belong to the address; with no '@' at all, as above, the network is tcp.
  splitNetwork("quic@a@b", network, address);
  EXPECT_EQ(network + "|" + address, "quic|a@b");
}

}  // namespace
}  // namespace rpc::client
