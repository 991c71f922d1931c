#include "rpc/tls/server_tls.h"

#include "rpc/tls/tls_context.h"

namespace rpc::tls {

ServerTls::ServerTls(ServerFiles files, std::shared_ptr<boost::asio::ssl::context> context)
    : files_(std::move(files)), context_(std::move(context)) {}

ServerTls::LoadResult ServerTls::load(ServerFiles files) {
  ContextResult made = makeServerContext(files);
  if (made.error) return {nullptr, made.error};
  return {std::make_shared<ServerTls>(std::move(files), std::move(made.context)), {}};
}

std::shared_ptr<boost::asio::ssl::context> ServerTls::current() const {
  std::lock_guard hold(lock_);
  return context_;
}

base::Error ServerTls::reload() {
  ContextResult made = makeServerContext(files_);
  if (made.error) return made.error;
  std::lock_guard hold(lock_);
  context_ = std::move(made.context);
  return {};
}

}  // namespace rpc::tls
