#include "utils/port.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "utils/random.h"

namespace {

using boost::asio::ip::tcp;

// A listener on 127.0.0.1 at a port the system picks, without address
// reuse; closed on destruction.
class Listener {
 public:
  Listener() {
    acceptor_.emplace(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
                      /*reuse_addr=*/false);
    port_ = acceptor_->local_endpoint().port();
  }
  void close() { acceptor_.reset(); }
  int port() const { return port_; }

 private:
  boost::asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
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
