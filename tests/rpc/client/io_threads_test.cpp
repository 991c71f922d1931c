#include "rpc/client/io_threads.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>

namespace rpc::client {
namespace {

// The loops' threads are owned: stopped, they are joined (nothing runs on
// them any more), and a later start serves the loops again.
TEST(IoThreads, StopJoinsAndStartServesAgain) {
  auto ranOnALoop = [] {
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    boost::asio::post(ioContext(), [&ran] { ran.set_value(); });
    done.wait();
  };
  ASSERT_TRUE(startIoThreads().ok());
  ranOnALoop();
  stopIoThreads();
  // Stopped: work posted now waits for the next start.
  std::promise<void> ran;
  std::future<void> later = ran.get_future();
  boost::asio::post(ioContext(), [&ran] { ran.set_value(); });
  // Joined: no thread is left to run it.
  EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_TRUE(startIoThreads().ok());
  later.wait();
  ranOnALoop();
  stopIoThreads();
}

}  // namespace
}  // namespace rpc::client
