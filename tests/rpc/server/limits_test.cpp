// What one peer may take from the server: frame and inflated sizes, open
// connections, time to name a door, idle time, replies not taken, calls
// running at once. Each limit is hit by a client that breaks it, and the
// server keeps serving the others.
#include "metrics/limits.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "frame_client.h"
#include "metrics/registry.h"
#include "rpc/protocol/byte_order.h"
#include "rpc/protocol/gzip.h"
#include "test_service.h"

namespace {

using metrics::Limit;
using metrics::Site;
using rpc::protocol::RpcMessage;
using servertest::FrameClient;
using servertest::request;
using namespace std::chrono_literals;

bool closedByPeer(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string frameBytes(const RpcMessage& m) {
  rpc::protocol::FrameBuffer frame;
  rpc::protocol::encodeFrame(m, frame);
  return std::string(frame.view());
}

rpc::ServerOptions countedIn(rpc::ServerOptions options, metrics::Registry& registry) {
  options.figures = rpc::ServerFigures(registry);
  return options;
}

// A server with the given limits, serving TestService until the end of the
// test, with figures of its own.
class LimitedServer {
 public:
  explicit LimitedServer(rpc::ServerOptions options,
                         std::shared_ptr<rpc::ServerPlugin> plugin = nullptr)
      : server(countedIn(std::move(options), registry)) {
    if (plugin) server.addPlugin(std::move(plugin));
    EXPECT_FALSE(server.registerService("test", service.describe(), ""));
    EXPECT_FALSE(server.listen("tcp", "127.0.0.1:0"));
    address = *server.listeningAddress();
    serving = std::thread([this] { (void)server.serve(); });
  }
  ~LimitedServer() {
    service.slowGate.open();
    server.close();
    serving.join();
  }

  // An Echo call on a new connection is answered.
  bool answers() {
    FrameClient client(address);
    return echoes(client, "alive");
  }
  static bool echoes(FrameClient& client, const std::string& name) {
    client.send(request("test", "Echo", {name, 0}, 1));
    auto reply = client.read();
    return reply && servertest::replyOf(*reply).Data == "echo:" + name;
  }

  uint64_t hits(Site site, Limit limit) const { return server.figures().limitHits(site, limit); }

  servertest::TestService service;
  metrics::Registry registry;
  rpc::RpcServer server;
  boost::asio::ip::tcp::endpoint address;
  std::thread serving;
};

rpc::ServerOptions withFrameLimit(uint32_t bytes) {
  rpc::ServerOptions o;
  o.maxFrameBytes = bytes;
  return o;
}

TEST(FrameLimitTest, HeaderDeclaringMoreThanTheLimitClosesTheConnectionBeforeItsBody) {
  constexpr uint32_t kLimit = 64 * 1024;
  LimitedServer s(withFrameLimit(kLimit));
  // Only the header and the length go out: the server must not wait for
  // (nor make room for) the body it announces.
  for (uint32_t declared : {kLimit + 1, uint32_t{0xF0000000}}) {
    SCOPED_TRACE(declared);
    const uint64_t before = s.hits(Site::Binary, Limit::MaxFrameBytes);
    std::string head = frameBytes(request("test", "Echo", {"x", 0}, 1)).substr(0, 16);
    rpc::protocol::detail::storeBe32(head.data() + 12, declared);
    FrameClient client(s.address);
    client.sendRaw(head);
    EXPECT_FALSE(client.read());
    EXPECT_TRUE(closedByPeer(client.lastError)) << client.lastError.message();
    EXPECT_EQ(s.hits(Site::Binary, Limit::MaxFrameBytes), before + 1);
  }
  // A frame just within the limit is served.
  FrameClient client(s.address);
  std::string name(kLimit - 200, 'n');
  ASSERT_LE(frameBytes(request("test", "Echo", {name, 0}, 1)).size() - 16, kLimit);
  EXPECT_TRUE(LimitedServer::echoes(client, name));
}

// A request flagged gzip whose payload bytes are sent as given.
std::string gzipFrame(std::string payload) {
  RpcMessage m = request("test", "Echo", {"", 0}, 9);
  m.setPayload(std::move(payload));
  std::string bytes = frameBytes(m);
  bytes[2] = static_cast<char>(bytes[2] | 0x04);
  return bytes;
}

TEST(FrameLimitTest, PayloadInflatingPastTheFrameLimitClosesTheConnection) {
  constexpr uint32_t kLimit = 64 * 1024;
  LimitedServer s(withFrameLimit(kLimit));
  std::string bomb;  // about 1 KiB that inflates to 1 MiB
  ASSERT_TRUE(rpc::protocol::gzipCompress(std::string(1 << 20, '\0'), bomb));
  ASSERT_LT(bomb.size(), kLimit);
  const uint64_t before = s.hits(Site::Binary, Limit::MaxFrameBytes);
  FrameClient client(s.address);
  client.sendRaw(gzipFrame(bomb));
  EXPECT_FALSE(client.read());
  EXPECT_TRUE(closedByPeer(client.lastError)) << client.lastError.message();
  EXPECT_EQ(s.hits(Site::Binary, Limit::MaxFrameBytes), before + 1);

  // A compressed request within the limit is answered, compressed.
  FrameClient honest(s.address);
  RpcMessage req = request("test", "Sized", {"", 4000}, 2);
  req.setCompressType(rpc::protocol::CompressType::Gzip);
  honest.send(req);
  auto reply = honest.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(servertest::replyOf(*reply).Data.size(), 4000u);
}

TEST(InflateLimitTest, CompressedCallFindingNoSlotIsAnsweredOverloadedAndTheConnectionGoesOn) {
  rpc::ServerOptions o;
  o.maxInflating = 1;
  LimitedServer s(o);
  rpc::InflateGate::Slot held = s.server.inflateGate().acquire();
  ASSERT_TRUE(held);
  const uint64_t before = s.hits(Site::Binary, Limit::Inflating);
  FrameClient client(s.address);
  RpcMessage req = request("test", "Sized", {"", 4000}, 2);
  req.setCompressType(rpc::protocol::CompressType::Gzip);
  // An uncompressed call is served while every slot is taken.
  EXPECT_TRUE(LimitedServer::echoes(client, "plain"));
  client.send(req);
  auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), rpc::protocol::MessageStatus::Error);
  EXPECT_EQ(refused->seq(), 2u);
  EXPECT_NE(refused->metadataValue(rpc::protocol::kErrorKey).find("server overloaded"),
            std::string::npos);
  EXPECT_EQ(s.hits(Site::Binary, Limit::Inflating), before + 1);

  held = {};
  client.send(req);
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(servertest::replyOf(*reply).Data.size(), 4000u);
}

// Inflating refusals counted when the call of Echo named "honest" starts.
class HonestCallWatch : public rpc::ServerPlugin {
 public:
  base::Error callStarting(rpc::CallContext&, std::string_view, std::string_view method,
                           base::RecordRef& argument) override {
    if (method == "Echo" && static_cast<const servertest::Args*>(argument.ptr)->Name == "honest") {
      refusalsAtStart = figures.limitHits(Site::Binary, Limit::Inflating);
    }
    return {};
  }
  std::atomic<uint64_t> refusalsAtStart{0};
  rpc::ServerFigures figures;  // the server's, set before any call
};

TEST(InflateLimitTest, PeerWhoseLargeFramesAreRefusedCannotKeepTheLoopFromAnotherConnection) {
  rpc::ServerOptions o;
  o.ioThreads = 1;
  o.maxInflating = 1;
  auto watch = std::make_shared<HonestCallWatch>();
  LimitedServer s(o, watch);
  watch->figures = s.server.figures();
  rpc::InflateGate::Slot held = s.server.inflateGate().acquire();
  ASSERT_TRUE(held);
  FrameClient flooder(s.address), honest(s.address), holder(s.address);
  ASSERT_TRUE(LimitedServer::echoes(flooder, "f"));
  ASSERT_TRUE(LimitedServer::echoes(honest, "h"));

  // Compressed calls of 8 KiB that barely compress: each is refused, as no
  // inflating slot is free.
  std::string noise(8 * 1024, '\0');
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>('a' + (x = x * 1103515245 + 12345) % 26);
  RpcMessage bomb = request("test", "Sized", {noise, 0}, 7);
  bomb.setCompressType(rpc::protocol::CompressType::Gzip);
  const std::string frame = frameBytes(bomb);
  std::string flood;
  for (int i = 0; i < 256; ++i) flood += frame;

  // While the loop is held by a call, the flooder's frames and then the
  // honest call wait in the sockets; both are ready when it is let go.
  holder.send(request("test", "SlowInPlace", {"hold", 0}, 1));
  ASSERT_TRUE(eventually([&] { return s.service.slowEntered.load() == 1; }));
  size_t queued = 0;
  while (queued < flood.size()) {
    ssize_t n = ::send(flooder.nativeHandle(), flood.data() + queued, flood.size() - queued,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    queued += static_cast<size_t>(n);
  }
  const uint64_t frames = queued / frame.size();
  // The most frames one read can bring: its first 1 KiB and one more read
  // of 64 KiB.
  const uint64_t oneRead = (65 * 1024) / frame.size() + 1;
  ASSERT_GE(frames, 3 * oneRead) << "the sockets took only " << queued << " bytes";
  const uint64_t before = s.hits(Site::Binary, Limit::Inflating);
  honest.send(request("test", "Echo", {"honest", 0}, 2));
  s.service.slowGate.open();

  auto reply = honest.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(servertest::replyOf(*reply).Data, "echo:honest");
  // The honest call waited for one read of the flooder's, not for all it
  // had sent.
  EXPECT_LE(watch->refusalsAtStart.load() - before, oneRead);
  // Every complete flooded frame is still answered, each refused.
  for (uint64_t i = 0; i < frames; ++i) {
    auto refused = flooder.read();
    ASSERT_TRUE(refused) << "reply " << i;
    EXPECT_EQ(refused->status(), rpc::protocol::MessageStatus::Error);
  }
}

TEST(ConnectionLimitTest, ConnectionsBeyondTheCapAreClosedAtOnceAndEarlierOnesKeepWorking) {
  rpc::ServerOptions o;
  o.maxConnections = 3;
  LimitedServer s(o);
  std::vector<std::unique_ptr<FrameClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<FrameClient>(s.address));
    ASSERT_TRUE(LimitedServer::echoes(*open.back(), "in" + std::to_string(i)));
  }
  const uint64_t before = s.hits(Site::Port, Limit::MaxConnections);
  {
    FrameClient over(s.address);
    over.send(request("test", "Echo", {"over", 0}, 1));
    EXPECT_FALSE(over.read());
    EXPECT_TRUE(closedByPeer(over.lastError)) << over.lastError.message();
  }
  EXPECT_EQ(s.hits(Site::Port, Limit::MaxConnections), before + 1);
  for (auto& c : open) EXPECT_TRUE(LimitedServer::echoes(*c, "still"));

  // A connection that ends gives its place back.
  open.pop_back();
  ASSERT_TRUE(eventually([&] { return s.server.openConnections() == 2; }));
  EXPECT_TRUE(s.answers());
}

TEST(ClassifyTimeoutTest, ConnectionNamingNoDoorInTimeIsClosed) {
  rpc::ServerOptions o;
  o.classifyTimeout = 100ms;
  LimitedServer s(o);
  const uint64_t before = s.hits(Site::Port, Limit::ClassifyTimeout);
  FrameClient silent(s.address);
  EXPECT_FALSE(silent.read());
  EXPECT_TRUE(closedByPeer(silent.lastError)) << silent.lastError.message();
  EXPECT_EQ(s.hits(Site::Port, Limit::ClassifyTimeout), before + 1);
  ASSERT_TRUE(eventually([&] { return s.server.openConnections() == 0; }));
  EXPECT_TRUE(s.answers());
}

TEST(IdleTimeoutTest, SilentBinaryConnectionIsClosedOnlyWhenAsked) {
  rpc::ServerOptions o;
  o.binaryIdleTimeout = 100ms;
  LimitedServer s(o);
  const uint64_t before = s.hits(Site::Binary, Limit::IdleTimeout);
  FrameClient client(s.address);
  ASSERT_TRUE(LimitedServer::echoes(client, "then silence"));
  EXPECT_FALSE(client.read());
  EXPECT_TRUE(closedByPeer(client.lastError)) << client.lastError.message();
  EXPECT_EQ(s.hits(Site::Binary, Limit::IdleTimeout), before + 1);
}

// A peer that sends heartbeats (echoed whole) and never reads: the server
// stops reading it once the replies it holds pass the bound, and the peer
// gets every reply, in order, once it reads.
TEST(PendingRepliesTest, PeerThatNeverReadsCannotGrowTheServerPastTheBound) {
  constexpr size_t kBound = 64 * 1024;
  constexpr size_t kBeat = 64 * 1024;
  constexpr int kBeats = 256;  // 16 MiB, well beyond the sockets' buffers
  rpc::ServerOptions o;
  o.maxPendingReplyBytes = kBound;
  LimitedServer s(o);
  const uint64_t before = s.hits(Site::Binary, Limit::ReplyBacklog);

  FrameClient client(s.address, false);
  int small = 64 * 1024;
  ::setsockopt(client.nativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.connect();
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 1; i <= kBeats; ++i) {
      RpcMessage beat;
      beat.setHeartbeat(true);
      beat.setSeq(static_cast<uint64_t>(i));
      beat.setPayload(std::string(kBeat, 'h'));
      if (!client.trySend(beat)) return;
      sent = i;
    }
  });

  // What the server holds for this peer never passes the bound by more than
  // the replies to one read (at most a drain of 16 x 64 KiB and the frame
  // that completes in it) and those of calls already handed to workers when
  // reading paused (a few on a slow, instrumented build).
  constexpr size_t kOneRead = 16 * 64 * 1024 + 2 * kBeat + 16 * kBeat;
  size_t most = 0;
  int lastSent = -1;
  int still = 0;
  EXPECT_TRUE(eventually([&] {
    most = std::max(most, s.server.pendingReplyBytes());
    // Stuck: the server paused, and the sender made no progress for a while.
    still = sent.load() == lastSent ? still + 1 : 0;
    lastSent = sent.load();
    return s.hits(Site::Binary, Limit::ReplyBacklog) > before && still >= 200;
  }));
  EXPECT_LE(most, kBound + kOneRead) << "held " << most << " bytes";
  EXPECT_LT(sent.load(), kBeats) << "the sockets took everything; make the test send more";

  // Every echo arrives, whole. Replies leave in the order their calls end,
  // and a call handed to a worker may end after the one behind it.
  std::set<uint64_t> seqs;
  for (int i = 0; i < kBeats; ++i) {
    auto echo = client.read();
    if (!echo || echo->payload().size() != kBeat) break;
    seqs.insert(echo->seq());
  }
  if (seqs.size() < size_t{kBeats}) client.shutdown();  // the sender must not wait for ever
  sender.join();
  ASSERT_EQ(seqs.size(), size_t{kBeats});
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), uint64_t{kBeats});
  EXPECT_TRUE(LimitedServer::echoes(client, "after"));
}

TEST(BlockingCallsTest, CallBeyondTheBoundIsAnsweredOverloadedAtOnce) {
  rpc::ServerOptions o;
  o.maxBlockingCalls = 2;
  LimitedServer s(o);
  FrameClient a(s.address), b(s.address), c(s.address);
  a.send(request("test", "Slow", {"a", 0}, 1));
  b.send(request("test", "Slow", {"b", 0}, 2));
  ASSERT_TRUE(eventually([&] { return s.service.slowEntered.load() == 2; }));

  const uint64_t before = s.hits(Site::Port, Limit::BlockingCalls);
  // Only calls of methods that may block count: one more of those is refused.
  c.send(request("test", "Slow", {"c", 0}, 3));
  auto refused = c.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), rpc::protocol::MessageStatus::Error);
  EXPECT_EQ(refused->metadataValue(rpc::protocol::kErrorKey),
            "rpc: server overloaded: 2 calls are running, the limit; try again later");
  EXPECT_EQ(s.hits(Site::Port, Limit::BlockingCalls), before + 1);

  s.service.slowGate.open();
  for (FrameClient* client : {&a, &b}) {
    auto reply = client->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), rpc::protocol::MessageStatus::Normal);
  }
  EXPECT_TRUE(LimitedServer::echoes(c, "now"));
}

TEST(ThrowingHandlerTest, MethodThatThrowsGetsAnErrorReplyAndServingGoesOn) {
  LimitedServer s(rpc::ServerOptions{});
  FrameClient client(s.address);
  client.send(request("test", "Explode", {"x", 0}, 1));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), rpc::protocol::MessageStatus::Error);
  EXPECT_TRUE(LimitedServer::echoes(client, "after"));
  EXPECT_TRUE(s.answers());
}

}  // namespace
