// TLS on the service port with a real OpenSSL client: every door through one
// port over TLS, plain clients beside it unless TLS is required, mutual TLS,
// the handshake's time-out, a reloaded certificate; and the client side of
// the service's own calls, which trusts only its configured authority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "door_port_fixture.h"
#include "http_client.h"
#include "metrics/limits.h"
#include "metrics/registry.h"
#include "rpc/client/server_connection.h"
#include "rpc/codec/payload.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/frame_writer.h"
#include "rpc/tls/client_tls.h"
#include "rpc/tls/record_writer.h"
#include "rpc/tls/server_tls.h"
#include "rpc/tls/test_certs.h"

namespace {

using namespace std::chrono_literals;
using metrics::Limit;
using metrics::Site;
using ::testing::HasSubstr;

constexpr const char* kHelloReply = R"({"Data":"Hello from notification:tls","RetCode":0})";

std::string helloFrame() {
  rpc::protocol::RpcMessage m;
  m.setSerializeType(rpc::protocol::SerializeType::JSON);
  m.setSeq(7);
  m.setServicePath("notification");
  m.setMethod("SayHello");
  m.setPayload(R"({"Name":"tls"})");
  rpc::protocol::FrameBuffer frame;
  rpc::protocol::encodeFrame(m, frame);
  return std::string(frame.view());
}

// One request per door; each answer carries the greeting.
struct Door {
  const char* name;
  std::string request;
  bool binary;
};

std::vector<Door> doors() {
  return {
      {"binary", helloFrame(), true},
      {"gateway",
       httptest::request("POST", "/notification",
                         {{"X-NFRPC-ServiceMethod", "SayHello"}, {"X-NFRPC-SerializeType", "1"}},
                         R"({"Name":"tls"})"),
       false},
      {"jsonrpc",
       httptest::request(
           "POST", "/", {{"X-JSONRPC-2.0", "true"}},
           R"({"jsonrpc":"2.0","method":"notification.SayHello","params":{"Name":"tls"},"id":1})"),
       false},
  };
}

// Reads one answer (a frame, or an HTTP response with its body) from
// `stream`; empty when the connection ended or failed first.
template <class Stream>
std::string readAnswer(Stream& stream, bool binary) {
  std::string got;
  char buf[4096];
  rpc::protocol::FrameParser parser(0);
  for (;;) {
    boost::system::error_code ec;
    size_t n = stream.read_some(boost::asio::buffer(buf), ec);
    if (ec) return {};
    if (binary) {
      rpc::protocol::RpcMessage reply;
      auto r = parser.feed(std::string_view(buf, n), reply);
      if (r.status == rpc::protocol::FrameParser::Status::Message)
        return std::string(reply.payload());
      if (r.status == rpc::protocol::FrameParser::Status::Failed) return {};
      continue;
    }
    got.append(buf, n);
    size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    size_t at = got.find("Content-Length: ");
    if (at == std::string::npos || at > head) return got;
    size_t length = std::stoul(got.substr(at + 16));
    if (got.size() >= head + 4 + length) return got;
  }
}

template <class Stream>
std::string exchange(Stream& stream, const Door& door) {
  boost::system::error_code ec;
  boost::asio::write(stream, boost::asio::buffer(door.request), ec);
  if (ec) return {};
  return readAnswer(stream, door.binary);
}

// A plain loopback connection that gives up reading after 10 s.
struct PlainClient {
  explicit PlainClient(unsigned short port) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
};

class TlsPortTest : public httptest::DoorPortFixture {
 protected:
  void SetUp() override {
    serverPem = test_certs::signedBy(ca, "port");
    clientPem = test_certs::signedBy(clientCa, "caller");
    files.certFile = dir.write("cert.pem", serverPem.cert);
    files.keyFile = dir.write("key.pem", serverPem.key);
  }

  void start(bool required, bool mutual, std::chrono::milliseconds handshake = 10s) {
    if (mutual) files.clientCaFile = dir.write("clients.pem", clientCa.cert);
    auto loaded = rpc::tls::ServerTls::load(files);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    holder = *loaded;
    startServing({.tls = holder, .required = required, .handshakeTimeout = handshake});
  }

  test_certs::TempDir dir;
  test_certs::Pem ca = test_certs::authority("port ca");
  test_certs::Pem clientCa = test_certs::authority("callers");
  test_certs::Pem serverPem, clientPem;
  rpc::tls::ServerFiles files;
  std::shared_ptr<rpc::tls::ServerTls> holder;
};

TEST_F(TlsPortTest, EveryDoorAnswersOverTlsAndPlainOnOnePort) {
  start(false, false);
  for (const Door& door : doors()) {
    test_certs::LoopbackTlsClient tls(ca);
    ASSERT_FALSE(tls.connect(port)) << door.name;
    // Twice on one connection: the door keeps the decrypted stream.
    for (int i = 0; i < 2; ++i) {
      EXPECT_THAT(exchange(tls.stream(), door), HasSubstr("Hello from notification:tls"))
          << door.name << " over TLS, request " << i;
    }
    PlainClient plain(port);
    EXPECT_THAT(exchange(plain.socket, door), HasSubstr("Hello from notification:tls"))
        << door.name << " plain";
  }
  test_certs::LoopbackTlsClient binary(ca);
  ASSERT_FALSE(binary.connect(port));
  EXPECT_EQ(exchange(binary.stream(), doors()[0]), kHelloReply);
}

// Required: a plain connection gets nothing and is counted; TLS is served.
// Mutual: a caller without a certificate of the client authority gets
// nothing; one with it is served.
TEST_F(TlsPortTest, RequiredAndMutualRefuseWhoDoesNotQualify) {
  start(true, true);
  const uint64_t refusedBefore = hits(Site::Port, Limit::TlsRequired);
  for (const Door& door : doors()) {
    PlainClient plain(port);
    EXPECT_EQ(exchange(plain.socket, door), "") << door.name << " plain";

    test_certs::LoopbackTlsClient anonymous(ca);
    // Under TLS 1.3 the client's handshake ends before the server has
    // checked it: the refusal shows at the first read.
    if (!anonymous.connect(port)) {
      EXPECT_EQ(exchange(anonymous.stream(), door), "") << door.name << " without certificate";
    }

    test_certs::LoopbackTlsClient member(ca, &clientPem);
    ASSERT_FALSE(member.connect(port)) << door.name;
    EXPECT_THAT(exchange(member.stream(), door), HasSubstr("Hello from notification:tls"))
        << door.name << " with certificate";
  }
  EXPECT_EQ(hits(Site::Port, Limit::TlsRequired), refusedBefore + doors().size());
}

// A handshake that stalls after its first bytes is closed at its time-out
// and counted; the port goes on serving.
TEST_F(TlsPortTest, StalledHandshakeIsClosedAndCounted) {
  start(false, false, 300ms);
  const uint64_t before = hits(Site::Port, Limit::ClassifyTimeout);
  PlainClient stalled(port);
  boost::asio::write(stalled.socket, boost::asio::buffer(std::string("\x16\x03\x01", 3)));
  char byte;
  boost::system::error_code ec;
  stalled.socket.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  // Counted as the handshake gives up, just after the socket is closed.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (hits(Site::Port, Limit::ClassifyTimeout) == before &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  EXPECT_EQ(hits(Site::Port, Limit::ClassifyTimeout), before + 1);
  test_certs::LoopbackTlsClient tls(ca);
  ASSERT_FALSE(tls.connect(port));
  EXPECT_EQ(exchange(tls.stream(), doors()[0]), kHelloReply);
}

// A reloaded certificate serves the next handshakes; a connection made
// before goes on with the one it began with.
TEST_F(TlsPortTest, ReloadReachesNewHandshakesOnly) {
  start(false, false);
  test_certs::LoopbackTlsClient before(ca);
  ASSERT_FALSE(before.connect(port));
  EXPECT_EQ(exchange(before.stream(), doors()[0]), kHelloReply);

  const test_certs::Pem newCa = test_certs::authority("renewed ca");
  const test_certs::Pem renewed = test_certs::signedBy(newCa, "port");
  dir.write("cert.pem", renewed.cert);
  dir.write("key.pem", renewed.key);
  ASSERT_FALSE(holder->reload());

  test_certs::LoopbackTlsClient after(newCa);
  ASSERT_FALSE(after.connect(port));
  EXPECT_EQ(exchange(after.stream(), doors()[0]), kHelloReply);
  test_certs::LoopbackTlsClient oldTrust(ca);
  EXPECT_TRUE(oldTrust.connect(port));
  EXPECT_EQ(exchange(before.stream(), doors()[0]), kHelloReply);
}

// The binary door over TLS writes records straight to the socket and holds
// what the socket does not take: a server with a small bound on the replies
// a peer has not taken, serving heartbeats (echoed whole, on the loop).
class TlsBinaryWritesTest : public ::testing::Test {
 protected:
  static constexpr size_t kBound = 64 * 1024;

  void SetUp() override {
    const test_certs::Pem pem = test_certs::signedBy(ca, "port");
    auto loaded = rpc::tls::ServerTls::load(
        {.certFile = dir.write("cert.pem", pem.cert), .keyFile = dir.write("key.pem", pem.key)});
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    server.setTls({.tls = *loaded});
    ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
    port = server.listeningAddress()->port();
    serving = std::thread([this] { (void)server.serve(); });
  }
  void TearDown() override {
    server.close();
    serving.join();
  }

  rpc::ServerOptions options() {
    rpc::ServerOptions o;
    o.figures = rpc::ServerFigures(registry);
    o.maxPendingReplyBytes = kBound;
    o.maxFrameBytes = 1024 * 1024;
    return o;
  }
  // The payload of heartbeat `seq`, which says which it is throughout.
  static std::string payload(uint64_t seq, size_t size) {
    std::string text(size, static_cast<char>('a' + seq % 26));
    for (size_t at = 0; at + 8 <= size; at += 4096) {
      std::snprintf(text.data() + at, 9, "%08llu", static_cast<unsigned long long>(seq));
    }
    return text;
  }
  static std::string beat(uint64_t seq, size_t size) {
    rpc::protocol::RpcMessage m;
    m.setHeartbeat(true);
    m.setSeq(seq);
    m.setPayload(payload(seq, size));
    rpc::protocol::FrameBuffer frame;
    rpc::protocol::encodeFrame(m, frame);
    return std::string(frame.view());
  }
  static bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  test_certs::TempDir dir;
  test_certs::Pem ca = test_certs::authority("port ca");
  uint64_t hits(Site site, Limit limit) const { return server.figures().limitHits(site, limit); }

  metrics::Registry registry;
  rpc::RpcServer server{options()};
  unsigned short port = 0;
  std::thread serving;
};

// An asynchronous TLS client on its own thread, whose socket buffers are
// small, so that the server's replies soon fill them.
struct SmallBufferTlsClient {
  SmallBufferTlsClient(const test_certs::Pem& trusted, unsigned short port) {
    context.add_certificate_authority(boost::asio::buffer(trusted.cert));
    context.set_verify_mode(boost::asio::ssl::verify_peer);
    auto& socket = stream.next_layer();
    socket.open(boost::asio::ip::tcp::v4());
    int small = 64 * 1024;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    stream.handshake(boost::asio::ssl::stream_base::client);
    running = std::thread([this] { io.run(); });
  }
  ~SmallBufferTlsClient() {
    work.reset();
    boost::asio::post(io, [this] {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    });
    running.join();
  }

  // Sends frames 1..count (`make(i)`), one after the other; `sent` counts.
  void sendAll(uint64_t count, std::function<std::string(uint64_t)> make) {
    boost::asio::post(io, [this, count, make = std::move(make)] { sendFrom(1, count, make); });
  }
  void sendFrom(uint64_t seq, uint64_t count, std::function<std::string(uint64_t)> make) {
    if (seq > count) return;
    auto frame = std::make_shared<std::string>(make(seq));
    boost::asio::async_write(stream, boost::asio::buffer(*frame),
                             [this, frame, seq, count, make](boost::system::error_code ec, size_t) {
                               if (ec) return;
                               sent = seq;
                               sendFrom(seq + 1, count, make);
                             });
  }

  // Reads and parses frames, each handed to `got` on the client's thread,
  // until the stream ends; `ended` holds how.
  void readAll(std::function<void(const rpc::protocol::RpcMessage&)> got) {
    onFrame = std::move(got);
    boost::asio::post(io, [this] { readMore(); });
  }
  void readMore() {
    stream.async_read_some(boost::asio::buffer(in), [this](boost::system::error_code ec, size_t n) {
      if (ec) {
        ended = ec;
        done = true;
        return;
      }
      std::string_view bytes(in.data(), n);
      while (!bytes.empty()) {
        rpc::protocol::RpcMessage m;
        auto r = parser.feed(bytes, m);
        bytes.remove_prefix(r.consumed);
        if (r.status == rpc::protocol::FrameParser::Status::NeedMore) break;
        if (r.status == rpc::protocol::FrameParser::Status::Failed) {
          done = true;
          return;
        }
        onFrame(m);
      }
      readMore();
    });
  }

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      io.get_executor()};
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream{io, context};
  std::array<char, 64 * 1024> in{};
  rpc::protocol::FrameParser parser{0};
  std::function<void(const rpc::protocol::RpcMessage&)> onFrame;
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> done{false};
  boost::system::error_code ended;  // once done
  std::thread running;
};

// Replies far beyond the sockets' buffers, each more than a record, to a
// peer that stops reading: the socket fills in the middle of a record, the
// server holds no more than its bound (and what one read answers), and once
// the peer reads every reply arrives whole and in order.
TEST_F(TlsBinaryWritesTest, StalledReaderGetsEveryReplyWholeAndInOrder) {
  constexpr size_t kBeat = 200 * 1024 + 7;  // not a whole number of records
  constexpr uint64_t kBeats = 160;          // 32 MiB
  const uint64_t pausedBefore = hits(Site::Binary, Limit::ReplyBacklog);
  SmallBufferTlsClient client(ca, port);
  client.sendAll(kBeats, [&](uint64_t seq) { return beat(seq, kBeat); });

  // A read of the server is one decrypted record at most; its replies, the
  // frame it completes and the records held come on top of the bound.
  constexpr size_t kSlack = kBeat + rpc::tls::RecordWriter::kStepBytes + 64 * 1024;
  size_t most = 0;
  uint64_t lastSent = 0;
  int still = 0;
  ASSERT_TRUE(waitFor([&] {
    most = std::max(most, server.pendingReplyBytes());
    still = client.sent == lastSent ? still + 1 : 0;
    lastSent = client.sent;
    return hits(Site::Binary, Limit::ReplyBacklog) > pausedBefore && still >= 200;
  }));
  EXPECT_LE(most, kBound + kSlack) << "held " << most << " bytes";
  EXPECT_LT(client.sent.load(), kBeats) << "the sockets took everything; make the test send more";

  std::atomic<uint64_t> received{0};
  std::atomic<bool> wrong{false};
  client.readAll([&](const rpc::protocol::RpcMessage& reply) {
    const uint64_t expected = received + 1;
    if (reply.seq() != expected || reply.payload() != payload(expected, kBeat)) wrong = true;
    received = expected;
  });
  ASSERT_TRUE(waitFor([&] { return received == kBeats || wrong || client.done; }))
      << received.load() << " replies";
  EXPECT_FALSE(wrong) << "reply " << received.load() << " is not the echo of call "
                      << received.load();
  EXPECT_EQ(received.load(), kBeats);
}

// A peer that stops reading in the middle of a record and then goes leaves
// nothing behind; a connection the server ends (here: a frame over the size
// limit) ends with the TLS close message, which tells the peer it was not
// cut.
TEST_F(TlsBinaryWritesTest, ConnectionsEndCleanly) {
  constexpr size_t kBeat = 100 * 1024;
  const uint64_t pausedBefore = hits(Site::Binary, Limit::ReplyBacklog);
  {
    SmallBufferTlsClient stalled(ca, port);
    stalled.sendAll(512, [&](uint64_t seq) { return beat(seq, kBeat); });
    ASSERT_TRUE(waitFor([&] { return hits(Site::Binary, Limit::ReplyBacklog) > pausedBefore; }));
  }
  EXPECT_TRUE(waitFor([&] {
    return server.openConnections() == 0 && server.pendingReplyBytes() == 0;
  })) << server.openConnections()
      << " connections, " << server.pendingReplyBytes() << " bytes";

  SmallBufferTlsClient client(ca, port);
  client.readAll([](const rpc::protocol::RpcMessage&) {});
  const std::string tooLong = beat(1, 2 * options().maxFrameBytes);
  client.sendAll(1, [&](uint64_t) { return tooLong.substr(0, 64); });
  ASSERT_TRUE(waitFor([&] { return client.done.load(); }));
  EXPECT_EQ(client.ended, boost::asio::error::eof) << client.ended.message();
}

// The client of the service's own calls (the pushes): served by a peer whose
// certificate comes from its authority and names the address dialled;
// refused, as a failed connection, by any other, and by a plain peer.
TEST_F(TlsPortTest, ClientTrustsOnlyItsAuthority) {
  start(false, false);
  const test_certs::Pem stranger = test_certs::authority("stranger");
  struct Case {
    const char* name;
    std::string caText;
    std::string host;
    bool served;
  };
  const Case cases[] = {
      {"trusted, by address", ca.cert, "127.0.0.1", true},
      {"trusted, by name", ca.cert, "localhost", true},
      {"untrusted", stranger.cert, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto made = rpc::tls::makeClientContext(dir.write("trusted.pem", c.caText), "PushTlsCaFile");
    ASSERT_TRUE(made.ok()) << made.error().text();
    rpc::client::ClientOptions options;
    options.tls = *made;
    auto opened = rpc::client::ServerConnection::open("tcp@" + c.host + ":" + std::to_string(port),
                                                      options, nullptr);
    base::Error e = opened.error();
    if (!c.served) {
      EXPECT_EQ(e.kind(), base::Error::Kind::Disconnected) << c.name << ": " << e.text();
      EXPECT_THAT(e.text(), HasSubstr("tls handshake")) << c.name;
      continue;
    }
    ASSERT_FALSE(e) << c.name << ": " << e.text();
    std::shared_ptr<rpc::client::ServerConnection> conn = *opened;
    for (int i = 0; i < 3; ++i) {
      httptest::Request hello{"push", 0};
      httptest::Reply reply;
      base::Error called = conn->call(rpc::client::CallContext::withTimeout(10s), "notification",
                                      "SayHello", rpc::Payload::of(hello), rpc::Payload::of(reply));
      EXPECT_FALSE(called) << c.name << ": " << called.text();
      EXPECT_EQ(reply.Data, "Hello from notification:push") << c.name;
    }
    conn->close();
  }

  // A peer that does not speak TLS fails the handshake, within the connect
  // time-out.
  rpc::RpcServer plain;
  ASSERT_FALSE(plain.registerService("notification", service.describe(), ""));
  ASSERT_FALSE(plain.listen("tcp", "127.0.0.1:0"));
  std::thread plainServing([&] { (void)plain.serve(); });
  auto made = rpc::tls::makeClientContext(dir.write("trusted.pem", ca.cert), "PushTlsCaFile");
  ASSERT_TRUE(made.ok()) << made.error().text();
  rpc::client::ClientOptions options;
  options.tls = *made;
  base::Error e =
      rpc::client::ServerConnection::open(
          "tcp@127.0.0.1:" + std::to_string(plain.listeningAddress()->port()), options, nullptr)
          .error();
  EXPECT_EQ(e.kind(), base::Error::Kind::Disconnected) << e.text();
  plain.close();
  plainServing.join();
}

}  // namespace
