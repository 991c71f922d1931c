// The event loop that carries every outgoing connection's reads and writes:
// one process-wide io_context served by two threads.
#pragma once

#include <boost/asio/io_context.hpp>

namespace rpc::client {

boost::asio::io_context& ioContext();

}  // namespace rpc::client
