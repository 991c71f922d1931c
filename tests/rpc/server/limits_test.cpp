// What one peer may take from the server: frame and inflated sizes, open
// connections, time to name a door, idle time, replies not taken, calls
// running at once. Each limit is hit by a client that breaks it, and the
// server keeps serving the others.
#include "metrics/limits.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "frame_client.h"
#include "metrics/registry.h"
#include "rpc/protocol/byte_order.h"
#include "rpc/protocol/gzip.h"
#include "rpc/server/line_throttle.h"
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

// Echo calls started, by name.
class EchoWatch : public rpc::ServerPlugin {
 public:
  base::Error callStarting(rpc::CallContext&, std::string_view, std::string_view method,
                           base::RecordRef& argument) override {
    if (method == "Echo") {
      std::lock_guard lock(mutex_);
      ++started_[static_cast<const servertest::Args*>(argument.ptr)->Name];
    }
    return {};
  }
  int started(const std::string& name) {
    std::lock_guard lock(mutex_);
    return started_[name];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> started_;
};

RpcMessage compressedSized(uint64_t seq) {
  RpcMessage req = request("test", "Sized", {"", 4000}, seq);
  req.setCompressType(rpc::protocol::CompressType::Gzip);
  return req;
}

rpc::ServerOptions oneLoopOneSlot() {
  rpc::ServerOptions o;
  o.ioThreads = 1;
  o.maxInflating = 1;
  return o;
}

TEST(InflateLimitTest, CompressedCallFindingNoSlotWaitsForOneWithItsConnectionNotRead) {
  auto watch = std::make_shared<EchoWatch>();
  LimitedServer s(oneLoopOneSlot(), watch);
  rpc::InflateGate::Slot held = s.server.inflateGate().acquire();
  ASSERT_TRUE(held);
  const uint64_t before = s.hits(Site::Binary, Limit::Inflating);
  FrameClient client(s.address), other(s.address);
  // One write: the compressed call, then a plain one behind it.
  client.sendRaw(frameBytes(compressedSized(2)) +
                 frameBytes(request("test", "Echo", {"behind", 0}, 3)));
  ASSERT_TRUE(eventually([&] { return s.server.inflateGate().figures().waiting == 1; }));
  EXPECT_EQ(s.hits(Site::Binary, Limit::Inflating), before + 1);

  // The loop serves other connections meanwhile, and nothing read after
  // the waiting frame.
  EXPECT_TRUE(LimitedServer::echoes(other, "other"));
  EXPECT_EQ(watch->started("behind"), 0);

  // Both are answered once a slot is free (the call run in place may
  // answer first).
  held = {};
  std::map<uint64_t, std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto reply = client.read();
    ASSERT_TRUE(reply);
    answers[reply->seq()] = servertest::replyOf(*reply).Data;
  }
  EXPECT_EQ(answers[2].size(), 4000u);
  EXPECT_EQ(answers[3], "echo:behind");
}

TEST(InflateLimitTest, CompressedCallWhoseDeadlinePassesWhileWaitingIsAnsweredDeadline) {
  LimitedServer s(oneLoopOneSlot());
  rpc::InflateGate::Slot held = s.server.inflateGate().acquire();
  ASSERT_TRUE(held);
  FrameClient client(s.address);
  RpcMessage req = compressedSized(2);
  req.metadata().emplace();
  (*req.metadata())[std::string(rpc::protocol::kServerTimeoutKey)] = "20";
  client.send(req);
  auto late = client.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->seq(), 2u);
  EXPECT_EQ(late->status(), rpc::protocol::MessageStatus::Error);
  EXPECT_NE(late->metadataValue(rpc::protocol::kErrorKey).find("deadline passed"),
            std::string::npos)
      << late->metadataValue(rpc::protocol::kErrorKey);
  EXPECT_EQ(s.server.inflateGate().figures().waiting, 0u);

  // The connection reads on; with the slot free the call is served.
  held = {};
  client.send(compressedSized(3));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(servertest::replyOf(*reply).Data.size(), 4000u);
}

TEST(InflateLimitTest, PeerPipeliningLyingBombsIsClosedAfterOneAndTheLoopServesOthers) {
  rpc::ServerOptions o = oneLoopOneSlot();
  o.maxFrameBytes = 64 * 1024;
  LimitedServer s(o);
  // 1 MiB of zeros whose trailer says 100 bytes: only inflating finds it
  // too large.
  std::string bomb;
  ASSERT_TRUE(rpc::protocol::gzipCompress(std::string(1 << 20, '\0'), bomb));
  const char says100[4] = {100, 0, 0, 0};  // little-endian
  bomb.replace(bomb.size() - 4, 4, says100, 4);
  std::string flood;
  for (int i = 0; i < 32; ++i) flood += gzipFrame(bomb);
  const rpc::InflateGate::Figures before = s.server.inflateGate().figures();
  const uint64_t hitsBefore = s.hits(Site::Binary, Limit::MaxFrameBytes);

  FrameClient flooder(s.address), honest(s.address);
  flooder.sendRaw(flood);
  // No refusal comes back: the connection is closed at the first bomb.
  EXPECT_FALSE(flooder.read());
  EXPECT_TRUE(closedByPeer(flooder.lastError)) << flooder.lastError.message();
  EXPECT_TRUE(LimitedServer::echoes(honest, "honest"));
  EXPECT_EQ(s.hits(Site::Binary, Limit::MaxFrameBytes), hitsBefore + 1);
  EXPECT_EQ(s.server.inflateGate().figures().inflated - before.inflated, 1u);
}

TEST(LineThrottleTest, OneLineAnIntervalAndTheNextSaysHowManyWereHeldBack) {
  uint64_t held = 99;
  rpc::LineThrottle hourly(std::chrono::hours(1));
  ASSERT_TRUE(hourly.admit(held));
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(hourly.admit(held));

  // Once the interval has passed the next line gets through and counts
  // those held back.
  rpc::LineThrottle brief(20ms);
  ASSERT_TRUE(brief.admit(held));
  uint64_t refused = 0;
  ASSERT_TRUE(eventually([&] {
    if (brief.admit(held)) return true;
    ++refused;
    return false;
  }));
  EXPECT_EQ(held, refused);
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
