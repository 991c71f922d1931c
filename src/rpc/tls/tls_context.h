// Building OpenSSL contexts with this service's settings; shared by the
// server holder and the client contexts.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "rpc/tls/server_tls.h"

namespace rpc::tls {

// TLS 1.2 and later, no compression, no renegotiation, the server's cipher
// order, and no prompt for a key's passphrase.
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeContext(
    boost::asio::ssl::context::method method);

// A server context from the files; the errors name the configuration key
// (TlsCertFile, TlsKeyFile, TlsClientCaFile) and the file.
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeServerContext(
    const ServerFiles& files);

// Adds every PEM certificate of `file` to the context's trusted ones (and,
// with `askClients`, to the authorities a server names to its clients).
base::Error trustAuthorities(boost::asio::ssl::context& context, const std::string& file,
                             std::string_view key, bool askClients);

}  // namespace rpc::tls
