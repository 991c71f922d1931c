/*
 * Makes the POSIX calls behind the shared socket functions: a gathered send and a peek that return
 * at once, keep-alive setup and a full shutdown. No state is kept between calls, and sendNow and
 * shutdownBoth hand errno back as a system error_code.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/socket_options.h"

namespace base {

namespace {
boost::system::error_code systemError(int err) {
  return {err, boost::system::system_category()};
}
}  // namespace

SendResult sendNow(NativeSocket socket, const boost::asio::const_buffer* buffers, size_t count) {
  constexpr size_t kMaxGather = 64;
  std::array<iovec, kMaxGather> iov;
  // Buffers past the 64th are left out, so sent can fall short of the total even when the socket
  // had room.
  count = std::min(count, kMaxGather);
  for (size_t i = 0; i < count; ++i) {
    iov[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  SendResult r;
  if (n >= 0) {
    r.sent = static_cast<size_t>(n);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    r.wouldBlock = true;
  } else {
    r.error = systemError(errno);
  }
  return r;
}

bool peerEndedOrFailed(NativeSocket socket) {
  char probe;
  ssize_t n = ::recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  // A result of 0 is the end of stream; waiting data, an empty queue or an interrupted call counts
  // as still open.
  return !(n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)));
}

void setKeepAlive(NativeSocket socket, int seconds) {
  int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (seconds <= 0) return;
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

boost::system::error_code shutdownBoth(NativeSocket socket) {
  if (::shutdown(socket, SHUT_RDWR) != 0) return systemError(errno);
  return {};
}

}  // namespace base
