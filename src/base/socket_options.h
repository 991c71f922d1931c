// The few socket calls the service makes on a socket's native handle,
// beside Asio: options every long-lived TCP connection sets, sends that must
// not wait (written from the thread that produced the bytes), a look at
// whether the peer has ended and a shutdown from another thread. One
// implementation per system (socket_options_posix.cpp,
// socket_options_win.cpp), chosen by the build.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace base {

// The system's own socket handle (int on POSIX, SOCKET on Windows), which
// a socket's native_handle() converts to.
using NativeSocket = boost::asio::detail::socket_type;

// Turns keep-alive on for `socket`; with `seconds` > 0 the first probe goes
// after that long without traffic and the next ones at the same interval,
// so that a peer that vanished is noticed within minutes rather than the
// system's two hours. Failures are ignored: the connection works without
// probes.
void setKeepAlive(NativeSocket socket, int seconds);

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

// Shuts both directions down; a pending read on the socket then ends.
boost::system::error_code shutdownBoth(NativeSocket socket);

}  // namespace base
