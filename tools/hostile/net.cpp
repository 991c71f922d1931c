#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>

#include "base/host_port.h"
#include "log/console.h"
#include "rpc/protocol/frame_parser.h"

namespace hostile {

bool parseAddress(std::string_view text, Address& out) {
  std::string host, digits;
  uint16_t port = 0;
  if (!base::splitHostPort(text, host, digits) || host.empty() || !base::parsePort(digits, port) ||
      port == 0) {
    return false;
  }
  out.host = std::move(host);
  out.port = port;
  return true;
}

int dial(const Address& address, int timeoutMs) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(address.port));
  if (inet_pton(AF_INET, address.host.c_str(), &sa.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      ::close(fd);
      return -1;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Reply:
      return "reply";
    case Outcome::Closed:
      return "closed";
    case Outcome::Timeout:
      return "timeout";
    case Outcome::Garbage:
      return "garbage";
  }
  return "?";
}

ReadResult readOneFrame(int fd, int timeoutMs) {
  ReadResult result;
  rpc::protocol::FrameParser parser;
  const double deadline = nowMs() + timeoutMs;
  char buffer[16384];
  while (true) {
    int left = static_cast<int>(std::ceil(deadline - nowMs()));
    if (left <= 0) return result;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return result;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result.outcome = Outcome::Closed;
      return result;
    }
    auto r = parser.feed(std::string_view(buffer, static_cast<size_t>(n)), result.message);
    if (r.status == rpc::protocol::FrameParser::Status::Message) {
      result.outcome = Outcome::Reply;
      return result;
    }
    if (r.status == rpc::protocol::FrameParser::Status::Failed) {
      result.outcome = Outcome::Garbage;
      result.error = parser.error().text();
      return result;
    }
  }
}

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

void printLine(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  nflog::writeAll(STDOUT_FILENO, whole);
}

}  // namespace hostile
