// The few socket calls the transport makes on a socket's native handle,
// beside Asio: sends that must not wait (written from the thread that
// produced the bytes), a look at whether the peer has ended, keep-alive
// timing and a shutdown from another thread. One implementation per system
// (socket_ops_posix.cpp, socket_ops_win.cpp), chosen by the build.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace rpc::net {

// The system's own socket handle (int on POSIX, SOCKET on Windows), which
// a socket's native_handle() converts to.
using NativeSocket = boost::asio::detail::socket_type;

struct SendResult {
  size_t sent = 0;
  bool wouldBlock = false;  // nothing went out: the send buffer is full
  boost::system::error_code error;
};

// Sends as much of the `count` buffers, in order, as the socket takes at
// once; never waits and never raises SIGPIPE; retries interrupted calls.
SendResult sendNow(NativeSocket socket, const boost::asio::const_buffer* buffers, size_t count);

// True when a read would not wait for the peer: its end of stream (or a
// failure) is there unread. Consumes nothing.
bool peerEndedOrFailed(NativeSocket socket);

// TCP keep-alive probes after `seconds` idle, repeated every `seconds`.
void setKeepAliveTimes(NativeSocket socket, int seconds);

// Shuts both directions down; a pending read on the socket then ends.
boost::system::error_code shutdownBoth(NativeSocket socket);

}  // namespace rpc::net
