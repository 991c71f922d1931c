// What calls are told about the connection they came on.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "rpc/server/call_context.h"

namespace rpc {

// The peer's and the local "ip:port" of an accepted socket (an IPv6 address
// in brackets); an address the socket cannot tell stays empty.
ConnectionInfo connectionInfoOf(const boost::asio::ip::tcp::socket& socket);

}  // namespace rpc
