/*
 * Turns a socket's two endpoints into the printable addresses of a ConnectionInfo; its id and door
 * keep their defaults here.
 */
#include "rpc/server/connection_info.h"

#include <string>

namespace rpc {
namespace {

using tcp = boost::asio::ip::tcp;

std::string endpointText(const tcp::endpoint& ep) {
  boost::asio::ip::address address = ep.address();
  // IPv4 peers of a dual-stack listener arrive as mapped IPv6 addresses.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

ConnectionInfo connectionInfoOf(const tcp::socket& socket) {
  ConnectionInfo info;
  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (!ec) info.remoteAddress = endpointText(remote);
  tcp::endpoint local = socket.local_endpoint(ec);
  if (!ec) info.localAddress = endpointText(local);
  return info;
}

}  // namespace rpc
