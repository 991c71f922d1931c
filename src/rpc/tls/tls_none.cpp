// TLS compiled out (the Windows cross build has no OpenSSL): every request
// for it is an error, which stops the start.
#include "rpc/tls/client_tls.h"
#include "rpc/tls/server_tls.h"

namespace rpc::tls {

namespace {
base::Error notBuilt() {
  return base::Error::failed("TLS is not built into this program (no OpenSSL in its build)");
}
}  // namespace

ServerTls::ServerTls(ServerFiles files, std::shared_ptr<boost::asio::ssl::context> context)
    : files_(std::move(files)), context_(std::move(context)) {}

base::Result<std::shared_ptr<ServerTls>> ServerTls::load(ServerFiles) {
  return notBuilt();
}

std::shared_ptr<boost::asio::ssl::context> ServerTls::current() const {
  return nullptr;
}

base::Error ServerTls::reload() {
  return notBuilt();
}

base::Result<std::shared_ptr<boost::asio::ssl::context>> makeClientContext(const std::string&,
                                                                           std::string_view) {
  return notBuilt();
}

}  // namespace rpc::tls
