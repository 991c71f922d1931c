// One HTTP/1.1 connection of an HTTP door: requests are read one after
// another (the bytes already read while classifying come first), each is
// handed to the door's handler and its answer written before the next is
// read. No read, write or idle time-outs apply. A head over kHeaderLimit is
// answered 431, a body over kBodyLimit 413, a request that does not parse
// 400; each of these closes the connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "rpc/http/http_message.h"

namespace rpc::http {

void serveHttpConnection(boost::asio::ip::tcp::socket socket, std::string recorded,
                         std::shared_ptr<HttpHandler> handler);

}  // namespace rpc::http
