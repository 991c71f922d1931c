// The system's interface addresses, from GetAdaptersAddresses: the unicast
// addresses of the adapters that are up (an adapter that is down keeps its
// addresses on Windows, where getifaddrs would not list a link that is gone).
#include <winsock2.h>
// after winsock2.h
#include <fmt/format.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

#include "servers/micros/common/address.h"

namespace common {

InterfaceAddressList systemInterfaceAddresses() {
  InterfaceAddressList list;
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls; a few tries settle it.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return list;
  if (rc != NO_ERROR) {
    list.error = fmt::format("GetAdaptersAddresses: error {}", rc);
    return list;
  }
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      InterfaceAddress a;
      if (sa->sa_family == AF_INET) {
        auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        a.ip.assign(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        a.ip.assign(b, b + 16);
      } else {
        continue;
      }
      list.addresses.push_back(std::move(a));
    }
  }
  return list;
}

}  // namespace common
