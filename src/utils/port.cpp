#include "utils/port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace utils {

bool CheckPortInUse(int port) {
  if (port < 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  // Same as the listeners the servers open: a port whose old connections
  // linger in TIME_WAIT is usable and must not count as taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool inUse = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
               ::listen(fd, 1) != 0;
  ::close(fd);
  return inUse;
}

}  // namespace utils
