// The event loops that carry every outgoing connection's replies (and the
// writes a socket could not take at once): a few process-wide io_contexts,
// each served by one thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>

#include "base/error.h"

namespace rpc::client {

// Starts the loops' threads unless they run; a connection calls it before
// it takes a loop. Kind Overloaded when a thread cannot be had (the next
// call tries again).
Error startIoThreads();
// Stops the loops and joins their threads; what is under way on them is
// abandoned. For the end of the process (and tests); startIoThreads starts
// them again.
void stopIoThreads();

// The loops in turn, so that connections spread over them; a connection
// stays on the loop it was given.
boost::asio::io_context& ioContext();

}  // namespace rpc::client
