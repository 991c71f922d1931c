// Listening on every interface, IPv4 and IPv6 alike.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace rpc {

// Opens `acceptor` for every interface and returns the endpoint to bind:
// one IPv6 socket that takes IPv4 connections too, or IPv4 alone where the
// host has no IPv6. `ec` is set when no socket could be opened.
inline boost::asio::ip::tcp::endpoint openAnyAddress(boost::asio::ip::tcp::acceptor& acceptor,
                                                     unsigned short port,
                                                     boost::system::error_code& ec) {
  using tcp = boost::asio::ip::tcp;
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(boost::asio::ip::v6_only(false), ec);
    if (!ec) return tcp::endpoint(tcp::v6(), port);
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  ec.clear();
  acceptor.open(tcp::v4(), ec);
  return tcp::endpoint(tcp::v4(), port);
}

}  // namespace rpc
