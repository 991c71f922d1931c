// The server's stop API: stopAccepting, callsInFlight, drain and
// closeConnections.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "frame_client.h"
#include "test_service.h"

namespace {

using namespace std::chrono_literals;
using servertest::Args;
using servertest::FrameClient;
using servertest::request;

// Polls `condition` for up to 30 s.
template <typename F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    // The condition is tested before the clock, so one that already holds returns true without
    // sleeping.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Makes a real blocking connect on a throwaway context; the socket closes on return, so a
// successful probe leaves no connection open.
bool accepts(const boost::asio::ip::tcp::endpoint& address) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(address, ec);
  return !ec;
}

class GracefulStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A base::Error tests true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(server.registerService("test", service.describe(), ""));
    // Port 0 lets the system pick a free port, so the address is read back once listening, before
    // serve() starts on its own thread.
    ASSERT_FALSE(server.listen("tcp", "127.0.0.1:0"));
    address = *server.listeningAddress();
    serving = std::async(std::launch::async, [this] { return server.serve(); });
  }
  void TearDown() override {
    // The gate opens first so that a Slow call still held, as after a failed assertion, can end
    // before the server closes.
    service.slowGate.open();
    server.close();
    // A test that already called get() has emptied the future, and waiting on an invalid one is
    // undefined.
    if (serving.valid()) serving.wait();
  }

  // Members are destroyed in reverse order, so the service outlives the server whose calls use it.
  servertest::TestService service;
  rpc::RpcServer server{servertest::oneIoThread()};
  boost::asio::ip::tcp::endpoint address;
  std::future<base::Error> serving;
};

TEST_F(GracefulStopTest, CallsInFlightAreAnsweredAfterAcceptingStops) {
  FrameClient slow(address);
  slow.send(request("test", "Slow", {"held", 0}, 1));
  ASSERT_TRUE(eventually([&] { return server.callsInFlight() == 1; }));

  server.stopAccepting();
  // get() returns although call 1 is still held: serve() ends when accepting stops, not when the
  // calls are done.
  EXPECT_EQ(serving.get(), base::Error::closed("http: Server closed"));
  EXPECT_FALSE(accepts(address));

  // An open connection is still served meanwhile, failures and one-way
  // calls included, and none of them stays counted.
  slow.send(request("test", "Echo", {"fast", 5}, 2));
  auto fast = slow.read();
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->seq(), 2u);
  slow.send(request("test", "Fail", {"x", 0}, 3));
  ASSERT_TRUE(slow.read().has_value());
  auto oneway = request("test", "Fail", {"y", 0}, 4);
  oneway.setOneway(true);
  slow.send(oneway);

  auto drained = std::async(std::launch::async,
                            [&] { return server.drain(std::chrono::steady_clock::now() + 60s); });
  // Still waiting after 50 ms, with calls 2 to 4 sent behind it, shows that drain() is held up by
  // call 1.
  EXPECT_EQ(drained.wait_for(50ms), std::future_status::timeout);
  service.slowGate.open();
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(server.callsInFlight(), 0u);

  // Call 1 was sent first but is answered last, after 2 and 3; seq tells the replies apart.
  auto reply = slow.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->seq(), 1u);
  EXPECT_EQ(servertest::replyOf(*reply).Data, "slow:held");

  server.closeConnections();
  EXPECT_FALSE(slow.read().has_value());
}

TEST_F(GracefulStopTest, DrainGivesUpAtItsDeadline) {
  FrameClient slow(address);
  slow.send(request("test", "Slow", {"stuck", 0}, 1));
  ASSERT_TRUE(eventually([&] { return server.callsInFlight() == 1; }));
  server.stopAccepting();

  EXPECT_FALSE(server.drain(std::chrono::steady_clock::now() + 20ms));
  // Giving up cancels nothing: the call stays counted, so a second drain() can still wait for it.
  EXPECT_EQ(server.callsInFlight(), 1u);

  service.slowGate.open();
  EXPECT_TRUE(server.drain(std::chrono::steady_clock::now() + 60s));
}

}  // namespace
