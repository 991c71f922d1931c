#include "rpc/tls/client_tls.h"

#include "rpc/tls/tls_context.h"

namespace rpc::tls {

ClientTlsResult makeClientContext(const std::string& caFile, std::string_view caKey) {
  ContextResult made = makeContext(boost::asio::ssl::context::tls_client);
  if (made.error) return {nullptr, made.error};
  if (caFile.empty()) {
    boost::system::error_code ec;
    made.context->set_default_verify_paths(ec);
    if (ec) {
      return {nullptr,
              rpc::Error::failed("tls: no system certificate authorities: " + ec.message())};
    }
  } else if (rpc::Error e = trustAuthorities(*made.context, caFile, caKey, false)) {
    return {nullptr, e};
  }
  made.context->set_verify_mode(boost::asio::ssl::verify_peer);
  return {std::move(made.context), {}};
}

}  // namespace rpc::tls
