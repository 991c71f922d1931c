// How an instance picks its port and names itself: the service address under
// which clients reach it and the instance ID under which the registry knows it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace common {

inline constexpr int kRandomPortBase = 6000;
inline constexpr int kRandomPortSpan = 1000;
inline constexpr int kRandomPortAttempts = 100;

// A random port in 6000..6999 that is free right now. After 100 taken
// candidates it logs "getRandomPort failed" and returns 6999 unchecked.
int getRandomPort();
// The same with the random source ([0, n)) and the probe supplied.
int getRandomPort(const std::function<int64_t(int64_t)>& randomIntn,
                  const std::function<bool(int)>& portInUse);

// One address of a network interface as the system lists it.
struct InterfaceAddress {
  std::vector<uint8_t> ip;  // 4 bytes (IPv4) or 16 bytes (IPv6)
  bool hasMask = true;      // an interface network address, not a bare address
};

// The system's interface addresses, or an error text when listing fails.
struct InterfaceAddressList {
  std::vector<InterfaceAddress> addresses;
  std::string error;
};
using InterfaceAddressSource = std::function<InterfaceAddressList()>;

InterfaceAddressList systemInterfaceAddresses();

// The first non-loopback IPv4 interface network address as dotted decimal
// (IPv4-mapped IPv6 included), or "" when there is none or listing fails.
std::string getLocalIp();
std::string getLocalIp(const InterfaceAddressSource& source);

// "tcp@<ip>:<port>".
std::string formatServiceAddress(const std::string& ip, int port);
std::string getServiceAddress(int port);
// "<name>_<ip>_<port>".
std::string formatInstanceId(const std::string& name, const std::string& ip, int port);

}  // namespace common
