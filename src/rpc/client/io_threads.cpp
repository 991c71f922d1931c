#include "rpc/client/io_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace rpc::client {
namespace {

struct Loop {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);

  Loop() {
    for (int i = 0; i < 2; ++i) std::thread([this] { context.run(); }).detach();
  }
};

}  // namespace

boost::asio::io_context& ioContext() {
  // Never destroyed: connections held by process-wide pools may outlive any
  // static destructor order.
  static Loop* loop = new Loop;
  return loop->context;
}

}  // namespace rpc::client
