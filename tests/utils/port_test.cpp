#include "utils/port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/random.h"

namespace {

// A listener on 127.0.0.1 at a port the system picks; closed on destruction.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CheckPortInUse, TakenPortIsDetectedAndFreedPortIsNot) {
  Listener l;
  // Held on loopback only, yet a listener on all interfaces would clash.
  EXPECT_TRUE(utils::CheckPortInUse(l.port()));
  l.close();
  EXPECT_FALSE(utils::CheckPortInUse(l.port()));
}

TEST(CheckPortInUse, PortsThatNameNoAddressCountAsFree) {
  for (int port : {-1, 65536, 100000}) EXPECT_FALSE(utils::CheckPortInUse(port)) << port;
}

TEST(RandomIntn, SameSeedSameSequenceAndStaysInRange) {
  utils::SeedRandom(42);
  std::vector<int64_t> first;
  for (int i = 0; i < 50; ++i) first.push_back(utils::RandomIntn(1000));
  utils::SeedRandom(42);
  for (int i = 0; i < 50; ++i) {
    int64_t v = utils::RandomIntn(1000);
    EXPECT_EQ(v, first[i]);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 1000);
  }
}

}  // namespace
