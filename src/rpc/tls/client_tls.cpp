/*
 * Prepares outgoing TLS in two stages: one context that demands a certificate chaining to a
 * trusted authority, then a name check per connection. The context alone would accept a trusted
 * certificate whichever host it names, so expectPeer must run on each SSL before its handshake.
 */
#include "rpc/tls/client_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "rpc/tls/tls_context.h"

namespace rpc::tls {

base::Result<std::shared_ptr<boost::asio::ssl::context>> makeClientContext(
    const std::string& caFile, std::string_view caKey) {
  base::Result<std::shared_ptr<boost::asio::ssl::context>> made =
      makeContext(boost::asio::ssl::context::tls_client);
  if (!made) return made;
  if (caFile.empty()) {
    boost::system::error_code ec;
    (*made)->set_default_verify_paths(ec);
    if (ec) return base::Error::failed("tls: no system certificate authorities: " + ec.message());
  } else if (base::Error e = trustAuthorities(**made, caFile, caKey, false)) {
    return e;
  }
  (*made)->set_verify_mode(boost::asio::ssl::verify_peer);
  return made;
}

base::Error expectPeer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  const bool isAddress = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool set;
  if (isAddress) {
    set = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }
  if (!set) return base::Error::failed("tls: cannot check the peer's name " + host);
  return {};
}

}  // namespace rpc::tls
