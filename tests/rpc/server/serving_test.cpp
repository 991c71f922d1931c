#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "frame_client.h"
#include "rpc/protocol/gzip.h"
#include "test_service.h"

namespace {

using rpc::protocol::CompressType;
using rpc::protocol::RpcMessage;
using servertest::Args;
using servertest::FrameClient;
using servertest::request;

// Closed, not timed out: a close with unread input arrives as a reset.
bool closedByPeer(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

class Recorder : public rpc::ServerPlugin {
 public:
  base::Error serviceUnregistered(std::string_view name) override {
    std::lock_guard lock(m);
    unregistered.emplace_back(name);
    return base::Error::failed("ignored");
  }
  bool connectionAccepted(const rpc::ConnectionInfo& c) override {
    std::lock_guard lock(m);
    accepted.push_back(c.remoteAddress);
    return !refuse;
  }
  std::mutex m;
  std::vector<std::string> unregistered;
  std::vector<std::string> accepted;
  std::atomic<bool> refuse{false};
};

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.addPlugin(recorder);
    ASSERT_FALSE(server.registerService("test", service.describe(), ""));
    ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
    address = *server.listeningAddress();
    serving = std::thread([this] { served = server.serve(); });
  }
  void TearDown() override {
    service.slowGate.open();
    server.close();
    serving.join();
    EXPECT_EQ(served, base::Error::closed("http: Server closed"));
    EXPECT_THAT(recorder->unregistered, ::testing::ElementsAre("test"));
  }

  servertest::TestService service;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  rpc::RpcServer server;
  boost::asio::ip::tcp::endpoint address;
  std::thread serving;
  base::Error served;
};

TEST_F(ServingTest, HeartbeatIsEchoedWithoutLookingUpTheService) {
  FrameClient client(address);
  RpcMessage beat;
  beat.setHeartbeat(true);
  beat.setSerializeType(rpc::protocol::SerializeType::MsgPack);
  beat.setSeq(77);
  beat.setServicePath("nothing-here");
  beat.setPayload(std::string("\xd3\x17\x0f\x00\x00\x00\x00\x00\x01", 9));
  beat.metadata().emplace(rpc::protocol::Metadata{{"k", "v"}});
  client.send(beat);
  auto echo = client.read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->header()[2], 0xC0);
  EXPECT_EQ(echo->seq(), 77u);
  EXPECT_EQ(echo->servicePath(), "nothing-here");
  EXPECT_EQ(echo->payload(), beat.payload());
  EXPECT_EQ(echo->metadataValue("k"), "v");
}

TEST_F(ServingTest, OnewayRequestsGetNothingAndTheNextRequestIsAnswered) {
  FrameClient client(address);
  for (const char* method : {"Fail", "Echo", "NoSuchMethod"}) {
    RpcMessage oneway = request("test", method, {"a", 0}, 1);
    oneway.setOneway(true);
    client.send(oneway);
  }
  client.send(request("test", "Echo", {"b", 0}, 2));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->seq(), 2u);
  EXPECT_EQ(servertest::replyOf(*reply).Data, "echo:b");
}

TEST_F(ServingTest, RepliesLeaveInTheOrderTheirCallsFinish) {
  FrameClient client(address);
  RpcMessage slow = request("test", "Slow", {"first", 0}, 1);
  RpcMessage fast = request("test", "Echo", {"second", 0}, 2);
  rpc::protocol::FrameBuffer a, b;
  rpc::protocol::encodeFrame(slow, a);
  rpc::protocol::encodeFrame(fast, b);
  client.sendRaw(std::string(a.view()) + std::string(b.view()));

  auto second = client.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq(), 2u);
  service.slowGate.open();
  auto first = client.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq(), 1u);
  EXPECT_EQ(servertest::replyOf(*first).Data, "slow:first");
}

// Polls `done` until it holds or ten seconds pass.
template <class Condition>
bool eventually(Condition done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Leaves exactly `n` of the pool's workers idle (a fresh pool has none).
void leaveIdleWorkers(rpc::WorkerPool& pool, size_t n) {
  servertest::Gate gate;
  std::atomic<size_t> started{0};
  for (size_t i = 0; i < n; ++i) {
    rpc::WorkerPool::Task task = [&] {
      ++started;
      gate.wait();
    };
    ASSERT_EQ(pool.run(task), rpc::WorkerPool::Refusal::None);
  }
  ASSERT_TRUE(eventually([&] { return started.load() == n; }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return pool.idleThreads() == n && pool.busy() == 0; }));
}

// Slow then fast in one write on one connection: the fast one is answered
// while the slow one is still running, whatever the state of the workers,
// also with a single I/O thread (where every call takes the last free one).
TEST(NoFrameWaitsTest, FastCallBehindASlowOneIsAnsweredFirstWithAnyNumberOfIdleWorkers) {
  for (auto [ioThreads, idle] : {std::pair{2, size_t{0}}, std::pair{2, size_t{1}},
                                 std::pair{2, size_t{4}}, std::pair{1, size_t{0}}}) {
    SCOPED_TRACE("I/O threads: " + std::to_string(ioThreads) +
                 ", idle workers: " + std::to_string(idle));
    servertest::TestService service;
    rpc::ServerOptions options;
    options.ioThreads = ioThreads;
    rpc::RpcServer server(options);
    ASSERT_FALSE(server.registerService("test", service.describe(), ""));
    ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
    std::thread serving([&] { (void)server.serve(); });
    leaveIdleWorkers(server.workers(), idle);

    FrameClient client(*server.listeningAddress(), true, 5);
    rpc::protocol::FrameBuffer a, b;
    rpc::protocol::encodeFrame(request("test", "Slow", {"first", 0}, 1), a);
    rpc::protocol::encodeFrame(request("test", "Echo", {"second", 0}, 2), b);
    client.sendRaw(std::string(a.view()) + std::string(b.view()));
    // The gate is still shut, so the slow call cannot have ended when the
    // fast reply arrives; it may not even have started on its worker yet.
    auto second = client.read();
    bool slowStarted = eventually([&] { return service.slowEntered.load() == 1; });
    service.slowGate.open();
    ASSERT_TRUE(second) << "no reply while the slow call ran";
    EXPECT_EQ(second->seq(), 2u);
    EXPECT_TRUE(slowStarted);
    auto first = client.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq(), 1u);

    server.close();
    serving.join();
  }
}

// Fast then slow in one write: the fast reply, held for one write with the
// replies of its read, leaves while the slow call runs, although another
// I/O thread is free and nothing waits behind the slow call.
TEST(NoFrameWaitsTest, ReplyHeldBeforeASlowCallLeavesWhileItRuns) {
  servertest::TestService service;
  rpc::RpcServer server;
  ASSERT_FALSE(server.registerService("test", service.describe(), ""));
  ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
  std::thread serving([&] { (void)server.serve(); });

  FrameClient client(*server.listeningAddress(), true, 5);
  rpc::protocol::FrameBuffer a, b;
  rpc::protocol::encodeFrame(request("test", "Echo", {"first", 0}, 1), a);
  rpc::protocol::encodeFrame(request("test", "Slow", {"second", 0}, 2), b);
  client.sendRaw(std::string(a.view()) + std::string(b.view()));
  // Should the fast reply wait for the slow call, the gate opens after a
  // while so that the test fails instead of hanging.
  std::atomic<bool> read{false}, openedLate{false};
  std::thread fallback([&] {
    if (!eventually([&] { return read.load(); })) openedLate = true;
    service.slowGate.open();
  });
  auto first = client.read();
  read = true;
  fallback.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq(), 1u);
  EXPECT_FALSE(openedLate) << "the fast reply waited for the slow call";
  auto second = client.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq(), 2u);

  server.close();
  serving.join();
}

// Every worker the server may use is stuck in a call that waits: calls of
// methods that never block are still answered at once, on the stuck calls'
// own connection and on others, and one more blocking call is refused at
// once instead of waiting for a worker.
TEST(NoFrameWaitsTest, NonBlockingCallsAreAnsweredWhileEveryWorkerIsStuck) {
  for (int ioThreads : {1, 2}) {
    SCOPED_TRACE("I/O threads: " + std::to_string(ioThreads));
    servertest::TestService service;
    rpc::ServerOptions options;
    options.ioThreads = ioThreads;
    options.maxBlockingCalls = 3;
    rpc::RpcServer server(options);
    ASSERT_FALSE(server.registerService("test", service.describe(), ""));
    ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
    std::thread serving([&] { (void)server.serve(); });

    FrameClient stuck(*server.listeningAddress(), true, 5);
    for (uint64_t seq = 1; seq <= 3; ++seq) {
      stuck.send(request("test", "Slow", {"s", 0}, seq));
    }
    ASSERT_TRUE(eventually([&] { return service.slowEntered.load() == 3; }));
    stuck.send(request("test", "Echo", {"same", 0}, 4));
    auto same = stuck.read();
    std::vector<std::unique_ptr<FrameClient>> others;
    std::vector<std::optional<RpcMessage>> otherReplies;
    for (int i = 0; i < 4; ++i) {
      others.push_back(std::make_unique<FrameClient>(*server.listeningAddress(), true, 5));
      others.back()->send(request("test", "Echo", {"other", 0}, 5));
      otherReplies.push_back(others.back()->read());
    }
    others.front()->send(request("test", "Slow", {"one more", 0}, 6));
    auto refused = others.front()->read();
    const int entered = service.slowEntered.load();
    service.slowGate.open();

    ASSERT_TRUE(same);
    EXPECT_EQ(same->seq(), 4u);
    for (const auto& r : otherReplies) {
      ASSERT_TRUE(r);
      EXPECT_EQ(servertest::replyOf(*r).Data, "echo:other");
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->seq(), 6u);
    EXPECT_THAT(std::string(refused->metadataValue(rpc::protocol::kErrorKey)),
                ::testing::HasSubstr("server overloaded"));
    EXPECT_EQ(entered, 3);
    std::set<uint64_t> slowSeqs;
    for (int i = 0; i < 3; ++i) {
      if (auto r = stuck.read()) slowSeqs.insert(r->seq());
    }
    EXPECT_EQ(slowSeqs, (std::set<uint64_t>{1, 2, 3}));

    server.close();
    serving.join();
  }
}

// A worker that cannot be started: the call that needed it gets an
// Overloaded error reply at once, and the connection and the server go on.
TEST(NoFrameWaitsTest, WorkerThatCannotStartGivesAnOverloadedReply) {
  servertest::TestService service;
  rpc::ServerOptions options = servertest::oneIoThread();
  std::atomic<int> attempts{0};
  options.workers.startThread = [&](std::function<void()>) -> std::thread {
    ++attempts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread");
  };
  rpc::RpcServer server(options);
  ASSERT_FALSE(server.registerService("test", service.describe(), ""));
  ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
  std::thread serving([&] { (void)server.serve(); });

  FrameClient client(*server.listeningAddress(), true, 5);
  client.send(request("test", "Slow", {"x", 0}, 1));
  client.send(request("test", "Echo", {"after", 0}, 2));
  auto refused = client.read();
  auto after = client.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->seq(), 1u);
  EXPECT_EQ(refused->header()[2] & 0x03, 0x01) << "not an error reply";
  EXPECT_THAT(std::string(refused->metadataValue(rpc::protocol::kErrorKey)),
              ::testing::AllOf(::testing::HasSubstr("server overloaded"),
                               ::testing::HasSubstr("no thread can be started")));
  ASSERT_TRUE(after);
  EXPECT_EQ(servertest::replyOf(*after).Data, "echo:after");
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(service.slowEntered.load(), 0);

  server.close();
  serving.join();
}

// A method declared never to block that blocks holds its loop: the stall
// watch reports it (once), and the loop serves again when it returns.
TEST(NoFrameWaitsTest, MethodThatBlocksThoughDeclaredNeverToIsReported) {
  servertest::TestService service;
  rpc::ServerOptions options = servertest::oneIoThread();
  options.stallBound = std::chrono::milliseconds(20);
  rpc::RpcServer server(options);
  ASSERT_FALSE(server.registerService("test", service.describe(), ""));
  ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
  std::thread serving([&] { (void)server.serve(); });

  FrameClient client(*server.listeningAddress(), true, 10);
  client.send(request("test", "SlowInPlace", {"x", 0}, 1));
  EXPECT_TRUE(eventually([&] { return server.stallsReported() == 1; }));
  service.slowGate.open();
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(servertest::replyOf(*reply).Data, "slow:x");
  client.send(request("test", "Echo", {"then", 0}, 2));
  ASSERT_TRUE(client.read());
  EXPECT_EQ(server.stallsReported(), 1u);

  server.close();
  serving.join();
}

// Replies finished at once by many workers and by the reading thread, large
// enough that writes to the socket are partial: each arrives whole and
// intact, none cut into another.
TEST(NoFrameWaitsTest, RepliesOfOneConnectionNeverInterleave) {
  servertest::TestService service;
  rpc::RpcServer server;
  ASSERT_FALSE(server.registerService("test", service.describe(), ""));
  ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
  std::thread serving([&] { (void)server.serve(); });

  constexpr int kCalls = 48;
  FrameClient client(*server.listeningAddress(), true, 30);
  std::string batch;
  std::map<uint64_t, int64_t> sizes;
  for (int i = 0; i < kCalls; ++i) {
    // Every third on the reading thread, the others on workers.
    const char* method = i % 3 == 0 ? "Sized" : "SizedOnWorker";
    const int64_t size = 100'000 + 997 * i;
    rpc::protocol::FrameBuffer f;
    rpc::protocol::encodeFrame(request("test", method, {"", size}, static_cast<uint64_t>(i)), f);
    batch += f.view();
    sizes[static_cast<uint64_t>(i)] = size;
  }
  client.sendRaw(batch);
  std::set<uint64_t> seen;
  for (int i = 0; i < kCalls; ++i) {
    auto reply = client.read();
    ASSERT_TRUE(reply) << "after " << i << " replies: " << client.lastError.message();
    const auto data = servertest::replyOf(*reply).Data;
    ASSERT_TRUE(sizes.contains(reply->seq()));
    EXPECT_EQ(data.size(), static_cast<size_t>(sizes[reply->seq()]));
    EXPECT_EQ(data.find_first_not_of('x'), std::string::npos);
    seen.insert(reply->seq());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCalls));

  server.close();
  serving.join();
}

// Slow calls in flight on more connections than the server has threads of
// any kind running never keep a fast call on another connection waiting.
TEST_F(ServingTest, SlowCallsOnOtherConnectionsNeverDelayAFastOne) {
  constexpr int kSlow = 12;
  std::vector<std::unique_ptr<FrameClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<FrameClient>(address));
    slow.back()->send(request("test", "Slow", {std::to_string(i), 0}, 1));
  }
  ASSERT_TRUE(eventually([&] { return service.slowEntered.load() == kSlow; }));
  for (int round = 0; round < 3; ++round) {
    FrameClient fast(address, true, 5);
    fast.send(request("test", "Echo", {"fast", 0}, 9));
    auto reply = fast.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(servertest::replyOf(*reply).Data, "echo:fast");
  }
  EXPECT_EQ(service.slowEntered.load(), kSlow);
  service.slowGate.open();
  for (auto& c : slow) {
    auto reply = c->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(servertest::replyOf(*reply).Data.substr(0, 5), "slow:");
  }
}

TEST_F(ServingTest, BadFramesAndForeignProtocolsCloseTheConnectionWithoutReply) {
  {
    FrameClient client(address);
    client.send(request("test", "Echo", {"ok", 0}, 1));
    ASSERT_TRUE(client.read());
    client.sendRaw("GET / HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(client.read());
    EXPECT_TRUE(closedByPeer(client.lastError)) << client.lastError.message();
  }
  {
    FrameClient client(address);  // the default router closes what is not binary
    client.sendRaw("GET / HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(client.read());
    EXPECT_TRUE(closedByPeer(client.lastError)) << client.lastError.message();
  }
}

// A request frame flagged gzip whose payload bytes are sent as given.
std::string gzipFlaggedFrame(std::string payload) {
  RpcMessage m = request("test", "Echo", {"", 0}, 9);
  m.setPayload(std::move(payload));
  rpc::protocol::FrameBuffer frame;
  rpc::protocol::encodeFrame(m, frame);
  std::string bytes(frame.view());
  bytes[2] = static_cast<char>(bytes[2] | 0x04);
  return bytes;
}

TEST_F(ServingTest, PayloadsInflatingPastTheCapAreTreatedAsBadGzip) {
  std::string member;
  ASSERT_TRUE(rpc::protocol::gzipCompress(std::string(1 << 20, '\0'), member));
  std::string bomb;  // about 65 KiB that would inflate to 65 MiB
  for (size_t i = 0; i <= rpc::protocol::kMaxInflatedSize / (1 << 20); ++i) bomb += member;
  for (const std::string& payload : {std::string("not gzip"), bomb}) {
    FrameClient client(address);
    client.sendRaw(gzipFlaggedFrame(payload));
    EXPECT_FALSE(client.read());
    EXPECT_TRUE(closedByPeer(client.lastError)) << client.lastError.message();
  }
  FrameClient after(address);
  after.send(request("test", "Echo", {"still", 0}, 1));
  auto reply = after.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(servertest::replyOf(*reply).Data, "echo:still");
}

TEST_F(ServingTest, RepliesOver1024BytesAreCompressedOnlyForCompressedRequests) {
  // Sizes of the reply payload: the MessagePack record adds 18 bytes to its
  // Data for these lengths.
  constexpr int64_t kRecordOverhead = 18;
  struct Case {
    int64_t size;
    CompressType requestCompression;
    bool compressed;
  } cases[] = {
      {1024, CompressType::Gzip, false},
      {1025, CompressType::Gzip, true},
      {1025, CompressType::None, false},
      {20000, CompressType::Gzip, true},
  };
  FrameClient client(address);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    RpcMessage req = request("test", "Sized", {"", c.size - kRecordOverhead}, 3);
    req.setCompressType(c.requestCompression);
    client.send(req);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->compressType() == CompressType::Gzip, c.compressed);
    EXPECT_EQ(reply->payload().size(), static_cast<size_t>(c.size));
  }
}

TEST_F(ServingTest, RepliesTooLargeForTheSocketBufferArriveWhole) {
  constexpr int kReplies = 6;
  constexpr int64_t kSize = 3 << 20;
  FrameClient client(address);
  std::string batch;
  for (int i = 0; i < kReplies; ++i) {
    rpc::protocol::FrameBuffer f;
    rpc::protocol::encodeFrame(request("test", "Sized", {"", kSize}, static_cast<uint64_t>(i)), f);
    batch += f.view();
  }
  client.sendRaw(batch);  // read nothing until all were sent: the server's writes back up
  std::set<uint64_t> seen;
  for (int i = 0; i < kReplies; ++i) {
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(servertest::replyOf(*reply).Data.size(), static_cast<size_t>(kSize));
    seen.insert(reply->seq());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kReplies));
}

TEST_F(ServingTest, ServerTimeoutGivesTheCallADeadlineOnlyWhenItIsANumber) {
  struct Case {
    const char* value;
    int64_t retCode;  // Echo: 5 without deadline, -1 passed, 1 pending
  } cases[] = {{"abc", 5},
               {"", 5},
               {"12x", 5},
               {"0", -1},
               {"-20", -1},
               {"600000", 1},
               // Beyond what the clock can add: still pending, or passed.
               {"9223372036854775807", 1},
               {"-9223372036854775808", -1}};
  FrameClient client(address);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RpcMessage req = request("test", "Echo", {"t", 5}, 4);
    req.metadata().emplace(rpc::protocol::Metadata{{"__ServerTimeout", c.value}});
    client.send(req);
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(servertest::replyOf(*reply).RetCode, c.retCode);
  }
}

TEST_F(ServingTest, ReplyMetadataFromTheMethodTravelsButTheErrorTextWins) {
  FrameClient client(address);
  client.send(request("test", "Echo", {"@me", 0}, 1));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->metadataValue("who"), "@me");

  client.send(request("test", "Fail", {}, 2));
  reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header()[2], 0x81);
  EXPECT_EQ(reply->metadataValue(rpc::protocol::kErrorKey), "refused");
}

TEST_F(ServingTest, RefusedConnectionIsClosedUnserved) {
  recorder->refuse = true;
  FrameClient client(address);
  client.send(request("test", "Echo", {"x", 0}, 1));
  EXPECT_FALSE(client.read());
  std::lock_guard lock(recorder->m);
  EXPECT_EQ(recorder->accepted.size(), 1u);
}

TEST_F(ServingTest, ManyConnectionsWithManyRequestsInFlightAreAllAnswered) {
  constexpr int kConnections = 16;
  constexpr int kRequests = 64;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      FrameClient client(address);
      std::string batch;
      for (int i = 0; i < kRequests; ++i) {
        rpc::protocol::FrameBuffer f;
        rpc::protocol::encodeFrame(
            request("test", "Echo", {std::to_string(c), i}, static_cast<uint64_t>(i)), f);
        batch += f.view();
      }
      client.sendRaw(batch);
      std::vector<bool> seen(kRequests);
      for (int i = 0; i < kRequests; ++i) {
        auto reply = client.read();
        if (!reply) break;
        auto r = servertest::replyOf(*reply);
        if (reply->seq() < kRequests && r.RetCode == static_cast<int64_t>(reply->seq()) &&
            r.Data == "echo:" + std::to_string(c) && !seen[reply->seq()]) {
          seen[reply->seq()] = true;
          ++answered;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kConnections * kRequests);
}

TEST_F(ServingTest, AcceptFailuresBackOffAndServingResumes) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks open descriptors to probe memory and misreport
  // when none is left.
  GTEST_SKIP() << "needs a run without the address sanitizer";
#endif
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  rpc::console::writer().reset({.threshold = 2}, [&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
    cv.notify_all();
  });
  FrameClient client(address, false);

  // No descriptor number is free below the limit, so accepting fails.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  client.connect();  // completes in the backlog; the server cannot take it
  bool backedOff;
  {
    std::unique_lock lock(m);
    backedOff = cv.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= 2; });
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  rpc::console::writer().reset(rpc::console::optionsFromEnvironment());
  ASSERT_TRUE(backedOff);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr("rpc: Accept error: too many open files; retrying in 5ms"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("retrying in 10ms"));

  client.send(request("test", "Echo", {"late", 0}, 1));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(servertest::replyOf(*reply).Data, "echo:late");
}

// The listening socket of `port` among this process's descriptors.
int listeningDescriptor(int port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize) != 0) continue;
    if (bound.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(ServeNetworkTest, LastingAcceptFailureIsReturnedAsItIs) {
  servertest::TestService service;
  auto recorder = std::make_shared<Recorder>();
  rpc::RpcServer server{servertest::oneIoThread()};
  server.addPlugin(recorder);
  ASSERT_FALSE(server.registerService("test", service.describe(), ""));
  ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
  int fd = listeningDescriptor(server.listeningAddress()->port());
  ASSERT_GE(fd, 0);
  base::Error served;
  std::thread serving([&] { served = server.serve(); });
  // A listening socket shut down for reading fails every accept with EINVAL,
  // which no retry mends.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  serving.join();
  EXPECT_EQ(served.text(), "invalid argument");
  EXPECT_THAT(recorder->unregistered, ::testing::ElementsAre("test"));
}

TEST(ServeNetworkTest, TakenPortFailsAtOnceWithoutUnregistering) {
  rpc::RpcServer holder{servertest::oneIoThread()};
  ASSERT_FALSE(holder.listen("tcp", "127.0.0.1:0"));
  int port = holder.listeningAddress()->port();

  servertest::TestService service;
  auto recorder = std::make_shared<Recorder>();
  rpc::RpcServer second{servertest::oneIoThread()};
  second.addPlugin(recorder);
  ASSERT_FALSE(second.registerService("test", service.describe(), ""));
  base::Error e = second.serveNetwork("tcp", "127.0.0.1:" + std::to_string(port));
  EXPECT_THAT(e.text(), ::testing::HasSubstr("address already in use"));
  EXPECT_TRUE(recorder->unregistered.empty());

  EXPECT_EQ(second.serveNetwork("udp", ":0").text(), "can not make listener for udp");
}

TEST(ServeNetworkTest, EveryInterfaceMeansIPv4AndIPv6) {
  servertest::TestService service;
  rpc::RpcServer server;
  ASSERT_FALSE(server.registerService("test", service.describe(), ""));
  ASSERT_FALSE(server.listen("tcp", ":0"));
  std::thread serving([&] { (void)server.serve(); });
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    FrameClient client({boost::asio::ip::make_address(host), server.listeningAddress()->port()});
    client.send(request("test", "Echo", {host, 0}, 3));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(servertest::replyOf(*reply).Data, std::string("echo:") + host);
  }
  server.close();
  serving.join();
}

// A task never waits for another one's end, however many workers are idle.
TEST(WorkerPoolTest, TasksNeverWaitForEachOther) {
  for (size_t idle : {size_t{0}, size_t{1}, size_t{4}}) {
    SCOPED_TRACE("idle workers: " + std::to_string(idle));
    // Declared before the pool, which waits for its workers when it goes.
    servertest::Gate slow;
    std::atomic<bool> fastRan{false};
    rpc::WorkerPool pool;
    leaveIdleWorkers(pool, idle);
    rpc::WorkerPool::Task first = [&] { slow.wait(); };
    rpc::WorkerPool::Task second = [&] { fastRan = true; };
    ASSERT_EQ(pool.run(first), rpc::WorkerPool::Refusal::None);
    ASSERT_EQ(pool.run(second), rpc::WorkerPool::Refusal::None);
    EXPECT_TRUE(eventually([&] { return fastRan.load(); }));
    slow.open();
  }
}

// A task the pool cannot run at once is refused and left to the caller:
// at the bound of tasks running, and when no thread can be started. Idle
// workers end after their timeout.
TEST(WorkerPoolTest, TaskBeyondTheBoundOrWithoutAThreadIsRefusedAndLeftToTheCaller) {
  using namespace std::chrono_literals;
  using Refusal = rpc::WorkerPool::Refusal;
  servertest::Gate gate;
  std::atomic<bool> failStarts{false};
  rpc::WorkerPool pool(
      {.idleTimeout = 20ms, .maxThreads = 2, .startThread = [&](std::function<void()> body) {
         if (failStarts) {
           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
         }
         return std::thread(std::move(body));
       }});
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    rpc::WorkerPool::Task t = [&] {
      ++started;
      gate.wait();
    };
    ASSERT_EQ(pool.run(t), Refusal::None);
  }
  bool ran = false;
  rpc::WorkerPool::Task extra = [&ran] { ran = true; };
  std::string why;
  EXPECT_EQ(pool.run(extra, &why), Refusal::Full);
  EXPECT_EQ(why, "2 calls are running, the limit");
  ASSERT_TRUE(extra) << "a refused task is left to the caller";
  gate.open();
  ASSERT_TRUE(eventually([&] { return pool.busy() == 0 && started.load() == 2; }));

  // Idle workers are used before any thread is started; once they have
  // retired, a task that needs a new thread that cannot start is refused.
  failStarts = true;
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  EXPECT_EQ(pool.run(extra, &why), Refusal::NoThread);
  EXPECT_THAT(why, ::testing::HasSubstr("no thread can be started"));
  failStarts = false;
  ASSERT_EQ(pool.run(extra), Refusal::None);
  EXPECT_TRUE(eventually([&] { return pool.busy() == 0; }));
  EXPECT_TRUE(ran);
}

}  // namespace
