// The system's interface addresses, from getifaddrs.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "servers/micros/common/address.h"

namespace common {

InterfaceAddressList systemInterfaceAddresses() {
  InterfaceAddressList list;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    // On failure the list goes back with the error text and no addresses.
    list.error = std::string("getifaddrs: ") + std::strerror(errno);
    return list;
  }
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    // getifaddrs gives a null ifa_addr for an interface without an address, and the family is read
    // through it below.
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.hasMask = it->ifa_netmask != nullptr;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      a.ip.assign(b, b + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      a.ip.assign(b, b + 16);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    list.addresses.push_back(std::move(a));
  }
  ::freeifaddrs(head);
  return list;
}

}  // namespace common
