// Standard output on POSIX systems: terminals process colour sequences
// themselves, so lines go out unchanged.
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "log/console.h"

namespace nflog {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed console write is lost
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

ConsoleSink stdoutSink() {
  static std::mutex mu;
  return [](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    writeAll(1, line);
  };
}

}  // namespace nflog
