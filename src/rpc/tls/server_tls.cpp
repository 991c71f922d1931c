/*
 * Holds the context for new handshakes behind a mutex; load and reload both build it with
 * makeServerContext, and current hands out shared ownership.
 */
#include "rpc/tls/server_tls.h"

#include "rpc/tls/tls_context.h"

namespace rpc::tls {

ServerTls::ServerTls(ServerFiles files, std::shared_ptr<boost::asio::ssl::context> context)
    : files_(std::move(files)), context_(std::move(context)) {}

base::Result<std::shared_ptr<ServerTls>> ServerTls::load(ServerFiles files) {
  base::Result<std::shared_ptr<boost::asio::ssl::context>> made = makeServerContext(files);
  if (!made) return made.error();
  return std::make_shared<ServerTls>(std::move(files), std::move(*made));
}

std::shared_ptr<boost::asio::ssl::context> ServerTls::current() const {
  std::lock_guard hold(lock_);
  return context_;
}

base::Error ServerTls::reload() {
  base::Result<std::shared_ptr<boost::asio::ssl::context>> made = makeServerContext(files_);
  if (!made) return made.error();
  // Locked only after the files are read and checked, so current() waits for no file access and a
  // failure leaves context_ untouched.
  std::lock_guard hold(lock_);
  context_ = std::move(*made);
  return {};
}

}  // namespace rpc::tls
