#include "rpc/server/io_loops.h"

#include <boost/asio/ip/tcp.hpp>
#include <system_error>

#include "base/console.h"
#include "base/exception_text.h"

namespace rpc {

namespace {

// Runs the loop until it is stopped. A handler that throws leaves run() by
// the exception: it is logged, the handler's own objects (the connection it
// served, unless something else holds it) are released by the unwinding,
// and the loop goes on.
void runSurvivingThrows(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      console::errorf("rpc: an I/O handler failed: %s", base::currentExceptionText());
    }
  }
}

}  // namespace

// Concurrency hint 1: only the loop's own thread runs it, so a handler it
// posts, or an operation that completes at once, goes to that thread's own
// queue without the loop's lock and without waking another thread. Posting
// from other threads (a worker's reply) stays safe.
IoLoop::IoLoop(StallWatch::Mark& mark)
    : io_(1), work_(boost::asio::make_work_guard(io_)), mark_(mark) {
  // Asio makes a loop's poller (and its descriptors) with the loop's first
  // socket, which may come when no descriptor is left; make it now.
  boost::asio::ip::tcp::socket first(io_);
}

IoLoops::IoLoops(int count, StallWatch& watch) {
  for (int i = 0; i < (count < 1 ? 1 : count); ++i) {
    loops_.push_back(std::make_unique<IoLoop>(watch.add()));
    running_.push_back(static_cast<size_t>(i));
  }
}

IoLoops::~IoLoops() {
  stop();
}

bool IoLoops::start() {
  std::vector<size_t> running;
  for (size_t i = 0; i < loops_.size(); ++i) {
    IoLoop& loop = *loops_[i];
    try {
      loop.thread_ = std::thread([&loop] { runSurvivingThrows(loop.io_); });
      running.push_back(i);
    } catch (const std::system_error& e) {
      console::errorf("rpc: cannot start an I/O thread: %s", e.what());
    }
  }
  if (running.empty()) return false;
  running_ = std::move(running);
  return true;
}

void IoLoops::stop() {
  for (auto& loop : loops_) {
    loop->work_.reset();
    loop->io_.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread_.joinable()) loop->thread_.join();
  }
}

IoLoop& IoLoops::next() {
  const size_t n = next_.fetch_add(1, std::memory_order_relaxed);
  return *loops_[running_[n % running_.size()]];
}

IoLoop& IoLoops::of(const boost::asio::io_context& context) {
  for (auto& loop : loops_) {
    if (&loop->io_ == &context) return *loop;
  }
  return *loops_.front();
}

}  // namespace rpc
