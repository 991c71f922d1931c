// One HTTP/1.1 connection of an HTTP door: requests are read one after
// another (the bytes already read while classifying come first), each is
// handed to the door's handler and its answer written before the next is
// read, so a connection holds at most one answer. The handler's limits()
// bound it: a head over kHeaderLimit is answered 431, a body over
// maxBodyBytes 413, a request that does not parse 400, each closing the
// connection; a head slower than headTimeout, a body slower than
// bodyTimeout, an idle gap or an answer not taken within idleTimeout close
// it without an answer. While its detached calls are at their bound, the
// next request is not read. A handler that throws closes the connection;
// serving goes on.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "rpc/http/http_message.h"
#include "rpc/server/port_stream.h"

namespace rpc::http {

// `stream` is plain or TLS; `recorded` is what was read from it (decrypted).
void serveHttpConnection(PortStream stream, std::string recorded,
                         std::shared_ptr<HttpHandler> handler);

}  // namespace rpc::http
