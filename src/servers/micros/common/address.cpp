/*
 * Picks a port by probing random candidates, finds the machine's IPv4 address from its interface
 * list, and joins such values into address and instance strings. The port and address functions
 * come in pairs: one takes its system sources as parameters, the other passes the real ones. The
 * format functions only join what they are given and check nothing.
 */
#include "servers/micros/common/address.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "utils/port.h"
#include "utils/random.h"

namespace common {

int getRandomPort(const std::function<int64_t(int64_t)>& randomIntn,
                  const std::function<bool(int)>& portInUse) {
  for (int i = 0; i < kRandomPortAttempts; ++i) {
    // The source yields 0 to 999, so 0 gives port 6000 and 999 gives 6999.
    int port = kRandomPortBase + static_cast<int>(randomIntn(kRandomPortSpan));
    if (!portInUse(port)) return port;
  }
  nflog::Release("getRandomPort failed");
  return kRandomPortBase + kRandomPortSpan - 1;
}

int getRandomPort() {
  return getRandomPort(utils::RandomIntn, utils::CheckPortInUse);
}

namespace {

// The four IPv4 bytes of a 4-byte address or an IPv4-mapped IPv6 address.
bool asIPv4(const std::vector<uint8_t>& ip, uint8_t out[4]) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* v4 = nullptr;
  if (ip.size() == 4) {
    v4 = ip.data();
  } else if (ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, 12) == 0) {
    v4 = ip.data() + 12;
  }
  if (v4 == nullptr) return false;
  std::memcpy(out, v4, 4);
  return true;
}

bool isIPv6Loopback(const std::vector<uint8_t>& ip) {
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::memcmp(ip.data(), kLoopback, 16) == 0;
}

}  // namespace

std::string getLocalIp(const InterfaceAddressSource& source) {
  InterfaceAddressList list = source();
  if (!list.error.empty()) {
    // The error text goes only to stdout; the caller gets the same "" as when no address
    // qualifies.
    std::printf("%s\n", list.error.c_str());
    std::fflush(stdout);
    return "";
  }
  for (const InterfaceAddress& a : list.addresses) {
    if (!a.hasMask || isIPv6Loopback(a.ip)) continue;
    uint8_t v4[4];
    if (!asIPv4(a.ip, v4) || v4[0] == 127) continue;
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return "";
}

std::string getLocalIp() {
  return getLocalIp(systemInterfaceAddresses);
}

std::string formatServiceAddress(const std::string& ip, int port) {
  return "tcp@" + ip + ":" + std::to_string(port);
}

std::string getServiceAddress(int port) {
  return formatServiceAddress(getLocalIp(), port);
}

std::string formatInstanceId(const std::string& name, const std::string& ip, int port) {
  return name + "_" + ip + "_" + std::to_string(port);
}

}  // namespace common
