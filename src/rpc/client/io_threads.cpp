#include "rpc/client/io_threads.h"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace rpc::client {
namespace {

// One thread per loop: a loop served by several threads wakes a second one
// to take over polling whenever the first picks up a completion, which
// costs a context switch on every reply.
struct Loop {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);

  Loop() {
    std::thread([this] { context.run(); }).detach();
  }
};

constexpr size_t kLoops = 2;

}  // namespace

boost::asio::io_context& ioContext() {
  // Never destroyed: connections held by process-wide pools may outlive any
  // static destructor order.
  static std::array<Loop*, kLoops>* loops = [] {
    auto* all = new std::array<Loop*, kLoops>;
    for (auto& loop : *all) loop = new Loop;
    return all;
  }();
  static std::atomic<size_t> next{0};
  return (*loops)[next.fetch_add(1, std::memory_order_relaxed) % kLoops]->context;
}

}  // namespace rpc::client
