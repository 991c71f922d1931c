/*
 * Checks how a service finds its own address, names itself and picks a port. Most tests pass
 * lambdas in place of the interface listing, the random source and the port probe, so the outcome
 * does not depend on the machine. A few call the same functions with their defaults to show that
 * the real system calls work too.
 */
#include "servers/micros/common/address.h"

#include <gtest/gtest.h>

#include "log/log_capture.h"
#include "utils/port.h"

namespace {

using common::InterfaceAddress;
using common::InterfaceAddressList;

// With mask false the entry stands for a bare address without a netmask, which getLocalIp() is
// expected to pass over.
InterfaceAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool mask = true) {
  return {{a, b, c, d}, mask};
}
InterfaceAddress v6(std::vector<uint8_t> bytes, bool mask = true) {
  return {std::move(bytes), mask};
}
// The 16-byte form ::ffff:a.b.c.d, in which an IPv4 address appears in an IPv6 listing.
InterfaceAddress mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}
const InterfaceAddress kLoopback6 = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const InterfaceAddress kLinkLocal6 =
    v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x42, 0xac, 0xff, 0xfe, 0x11, 0, 2});

// Each case lists interfaces in order and the address expected; an empty want means that no entry
// qualifies.
TEST(GetLocalIp, PicksFirstNonLoopbackIPv4InterfaceAddress) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::string want;
  };
  const Case cases[] = {
      {"loopback then ethernet",
       {v4(127, 0, 0, 1), kLoopback6, v4(192, 168, 1, 20)},
       "192.168.1.20"},
      {"first of two wins", {v4(10, 0, 0, 5), v4(192, 168, 1, 20)}, "10.0.0.5"},
      {"IPv6 only is skipped", {kLinkLocal6, v4(172, 17, 0, 2)}, "172.17.0.2"},
      {"IPv4-mapped form accepted", {kLoopback6, mapped(192, 168, 7, 9)}, "192.168.7.9"},
      {"mapped loopback is loopback", {mapped(127, 0, 0, 1)}, ""},
      {"whole 127/8 is loopback", {v4(127, 1, 2, 3)}, ""},
      {"bare address without mask skipped", {v4(10, 1, 1, 1, false), v4(10, 2, 2, 2)}, "10.2.2.2"},
      {"only loopback and IPv6", {v4(127, 0, 0, 1), kLoopback6, kLinkLocal6}, ""},
      {"nothing listed", {}, ""},
      {"odd length ignored", {v6({1, 2, 3}), v4(8, 8, 4, 4)}, "8.8.4.4"},
  };
  for (const Case& c : cases) {
    auto source = [&] { return InterfaceAddressList{c.addresses, ""}; };
    EXPECT_EQ(common::getLocalIp(source), c.want) << c.name;
  }
}

// The listing carries a usable address along with the error, which shows that the error wins: the
// result is empty and the message goes to stdout with a newline.
TEST(GetLocalIp, ListingFailureGivesEmptyAddress) {
  auto failing = [] { return InterfaceAddressList{{v4(10, 0, 0, 1)}, "getifaddrs: boom"}; };
  testing::internal::CaptureStdout();
  EXPECT_EQ(common::getLocalIp(failing), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "getifaddrs: boom\n");
}

TEST(GetLocalIp, SystemListingIncludesLoopback) {
  InterfaceAddressList list = common::systemInterfaceAddresses();
  ASSERT_EQ(list.error, "");
  bool sawLoopback = false;
  for (const InterfaceAddress& a : list.addresses) {
    sawLoopback |= a.ip == std::vector<uint8_t>{127, 0, 0, 1};
  }
  EXPECT_TRUE(sawLoopback);
}

// An empty address leaves its place empty and keeps the separators, hence the double underscore in
// notification__6417.
TEST(InstanceNames, FormatsWithAndWithoutAddress) {
  EXPECT_EQ(common::formatServiceAddress("192.168.1.20", 6417), "tcp@192.168.1.20:6417");
  EXPECT_EQ(common::formatInstanceId("notification", "192.168.1.20", 6417),
            "notification_192.168.1.20_6417");
  EXPECT_EQ(common::formatServiceAddress("", 6417), "tcp@:6417");
  EXPECT_EQ(common::formatInstanceId("notification", "", 6417), "notification__6417");
  // The expected text is built from getLocalIp() itself, so this holds whatever address the
  // machine has.
  EXPECT_EQ(common::getServiceAddress(6001), "tcp@" + common::getLocalIp() + ":6001");
}

// A draw n stands for port 6000 + n, so 17, 0 and 999 probe 6017, 6000 and 6999. The probe returns
// true for a taken port; the first false ends the search.
TEST(GetRandomPort, SkipsTakenCandidates) {
  std::vector<int64_t> draws = {17, 0, 999};
  size_t next = 0;
  std::vector<int> probed;
  int port = common::getRandomPort(
      [&](int64_t n) {
        EXPECT_EQ(n, 1000);
        return draws[next++];
      },
      [&](int p) {
        probed.push_back(p);
        return p != 6999;
      });
  EXPECT_EQ(port, 6999);
  EXPECT_EQ(probed, (std::vector<int>{6017, 6000, 6999}));
}

// Each draw gives 5, so port 6005 is probed 100 times and found taken. The 6999 returned can then
// only be the fallback, not a draw.
TEST(GetRandomPort, AllTakenLogsAndFallsBackTo6999) {
  nftest::CapturedLog log;
  int probes = 0;
  int port = common::getRandomPort([](int64_t) { return 5; },
                                   [&](int) {
                                     ++probes;
                                     return true;
                                   });
  EXPECT_EQ(port, 6999);
  EXPECT_EQ(probes, 100);
  EXPECT_NE(log.text().find("getRandomPort failed"), std::string::npos) << log.text();
}

// Uses the default random source and probe, repeated a few times because each call may draw
// another port.
TEST(GetRandomPort, RealProbeGivesFreePortInRange) {
  for (int i = 0; i < 5; ++i) {
    int port = common::getRandomPort();
    EXPECT_GE(port, 6000);
    EXPECT_LE(port, 6999);
    EXPECT_FALSE(utils::CheckPortInUse(port));
  }
}

}  // namespace
