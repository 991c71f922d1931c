// The TLS settings of the service's own outgoing calls (the pushes to
// subscribers): the peer's certificate must chain to a configured authority.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace rpc::tls {

// A client context that verifies the peer against the PEM certificates in
// `caFile` (`caKey` names the configuration key in errors), or against the
// system's authorities when `caFile` is empty. The caller still checks the
// peer's name (SNI and host name verification on each stream).
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeClientContext(
    const std::string& caFile, std::string_view caKey);

// Before a client handshake: the peer's certificate must name `host`, an IP
// address (matched against its IP address entries) or a host name (matched
// against its DNS names, and sent as the server name). Builds with TLS only.
base::Error expectPeer(ssl_st* ssl, const std::string& host);

}  // namespace rpc::tls
