// Winsock. Asio works on these sockets through I/O completion ports, which
// do not care whether a socket is in non-blocking mode: the calls here put
// it there, so that a send or a peek never waits.
#include <winsock2.h>
// after winsock2.h
#include <mstcpip.h>

#include <algorithm>
#include <array>

#include "base/socket_options.h"

namespace base {

namespace {

boost::system::error_code lastError() {
  return {::WSAGetLastError(), boost::system::system_category()};
}

void makeNonBlocking(NativeSocket socket) {
  u_long on = 1;
  ::ioctlsocket(socket, FIONBIO, &on);
}

}  // namespace

SendResult sendNow(NativeSocket socket, const boost::asio::const_buffer* buffers, size_t count) {
  constexpr size_t kMaxGather = 64;
  std::array<WSABUF, kMaxGather> bufs;
  count = std::min(count, kMaxGather);
  for (size_t i = 0; i < count; ++i) {
    bufs[i].buf = static_cast<char*>(const_cast<void*>(buffers[i].data()));
    bufs[i].len = static_cast<ULONG>(buffers[i].size());
  }
  makeNonBlocking(socket);
  DWORD sent = 0;
  SendResult r;
  if (::WSASend(socket, bufs.data(), static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0) {
    r.sent = sent;
  } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    r.wouldBlock = true;
  } else {
    r.error = lastError();
  }
  return r;
}

bool peerEndedOrFailed(NativeSocket socket) {
  makeNonBlocking(socket);
  char probe;
  int n = ::recv(socket, &probe, 1, MSG_PEEK);
  return !(n > 0 || (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK));
}

void setKeepAlive(NativeSocket socket, int seconds) {
  BOOL on = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  if (seconds <= 0) return;
  tcp_keepalive vals{};
  vals.onoff = 1;
  vals.keepalivetime = static_cast<ULONG>(seconds) * 1000;
  vals.keepaliveinterval = static_cast<ULONG>(seconds) * 1000;
  DWORD returned = 0;
  ::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr,
             nullptr);
}

boost::system::error_code shutdownBoth(NativeSocket socket) {
  if (::shutdown(socket, SD_BOTH) != 0) return lastError();
  return {};
}

}  // namespace base
