// The event loops that carry every outgoing connection's replies (and the
// writes a socket could not take at once): a few process-wide io_contexts,
// each served by one thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>

namespace rpc::client {

// The loops in turn, so that connections spread over them; a connection
// stays on the loop it was given.
boost::asio::io_context& ioContext();

}  // namespace rpc::client
