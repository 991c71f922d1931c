// The event loops of the server's I/O threads: one per thread.
//
// A loop run by several threads hands its polling to another thread
// whenever one picks up an event, which costs every call a wake-up and a
// context switch. So each I/O thread runs a loop of its own, and accepted
// connections are dealt to the loops in turn. A loop gets a second thread
// only while its own is stuck in a call (IoRunners).
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace rpc {

class IoLanes {
 public:
  explicit IoLanes(int count) {
    for (int i = 0; i < (count < 1 ? 1 : count); ++i) lanes_.push_back(std::make_unique<Lane>());
  }
  IoLanes(const IoLanes&) = delete;
  IoLanes& operator=(const IoLanes&) = delete;

  size_t size() const { return lanes_.size(); }
  boost::asio::io_context& at(size_t i) { return lanes_[i]->io; }
  // The loop for the next accepted connection.
  boost::asio::io_context& next() {
    return at(next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size());
  }
  // Lets the loops end once their work is done, and stops them.
  void stop() {
    for (auto& lane : lanes_) {
      lane->work.reset();
      lane->io.stop();
    }
  }

 private:
  struct Lane {
    // Asio makes a loop's poller (and its descriptors) with the loop's
    // first socket, which may come when no descriptor is left; make it now.
    Lane() { boost::asio::ip::tcp::socket first(io); }

    // No concurrency hint: with one thread the loop wakes nobody anyway,
    // and a completion that a stuck call posts (the end of a write it
    // started) goes to the shared queue, where a stand-in thread finds it;
    // hint 1 would keep it with the stuck thread until its call returns.
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<size_t> next_{0};
};

}  // namespace rpc
