// The port probe on Winsock. Windows lets a socket with SO_REUSEADDR bind a
// port another socket listens on, so the probe asks for exclusive use
// instead; ports in TIME_WAIT do not block a new listener there anyway.
#include <winsock2.h>

#include <cstdint>

#include "utils/port.h"

namespace utils {

namespace {
// Asio starts Winsock for its own sockets; this probe may run before any.
struct WinsockStartup {
  WinsockStartup() {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockStartup() {
    if (ok) ::WSACleanup();
  }
  bool ok = false;
};
}  // namespace

bool CheckPortInUse(int port) {
  if (port < 0 || port > 65535) return false;
  static WinsockStartup winsock;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return true;
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool inUse =
      ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0;
  ::closesocket(s);
  return inUse;
}

}  // namespace utils
