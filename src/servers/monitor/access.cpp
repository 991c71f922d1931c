#include "servers/monitor/access.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <cctype>

#include "base/ascii.h"
#include "base/bearer_token.h"

namespace monitor {

std::string hostName(std::string_view hostHeader) {
  std::string_view host = hostHeader;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? std::string_view{} : host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string out;
  out.reserve(host.size());
  for (char c : host) out += char(std::tolower(static_cast<unsigned char>(c)));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

std::string machineName() {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  if (ec) return {};
  return hostName(name);
}

namespace {

bool knownHost(const Access& access, const std::string& host, std::string_view localAddress) {
  if (host.empty()) return false;
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const boost::asio::ip::address asIp = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    // An address is what a browser sends only when it was given that
    // address; a rebinding page sends its own name. The address must still
    // be this monitor's: the one the request came to, or loopback.
    if (asIp.is_loopback()) return true;
    const boost::asio::ip::address local = boost::asio::ip::make_address(localAddress, ec);
    if (ec) return false;
    if (local == asIp) return true;
    // A dual-stack socket sees IPv4 callers as mapped IPv6 addresses.
    return local.is_v6() && local.to_v6().is_v4_mapped() && asIp.is_v4() &&
           local.to_v6().to_v4() == asIp.to_v4();
  }
  static const std::string own = machineName();
  if (!own.empty() && host == own) return true;
  for (const std::string& name : access.hosts) {
    if (hostName(name) == host) return true;
  }
  return false;
}

}  // namespace

Verdict judge(const Access& access, std::string_view path, std::string_view host,
              std::string_view localAddress, std::string_view authorization) {
  if (!knownHost(access, hostName(host), localAddress)) return Verdict::ForeignHost;
  if (access.token.empty() || path == kHealthPath || path == kStatusPath) return Verdict::Allow;
  // Only the header's own form counts here: "Bearer <token>".
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() < kScheme.size() ||
      !base::equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme)) {
    return Verdict::NoToken;
  }
  return base::equalConstantTime(authorization.substr(kScheme.size()), access.token)
             ? Verdict::Allow
             : Verdict::NoToken;
}

}  // namespace monitor
