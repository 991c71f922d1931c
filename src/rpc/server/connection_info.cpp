#include "rpc/server/connection_info.h"

#include <string>

namespace rpc {
namespace {

using tcp = boost::asio::ip::tcp;

std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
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
