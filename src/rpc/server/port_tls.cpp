// The TLS step of a connection on the service port, before its door is
// known (takeTls, classifying.h).

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <string>

#include "rpc/server/classifying.h"
#include "rpc/server/rpc_server.h"
#include "rpc/tls/tls_hello.h"

namespace rpc {

#if NF_HAVE_TLS
namespace {

constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10000};

// Handshakes `moved` on its own loop; `next` gets the decrypted stream.
void handshake(tls::ServerTls& holder, PortStream moved, std::string bytes,
               std::chrono::milliseconds timeout, std::shared_ptr<ConnectionSlot> slot,
               std::chrono::milliseconds classifyTimeout, ServerFigures figures,
               std::function<void(std::shared_ptr<Classifying>)> next) {
  tls::acceptTls<boost::beast::tcp_stream>(
      holder, boost::beast::tcp_stream(std::move(moved.socket())), std::move(bytes), timeout,
      [slot, classifyTimeout, figures = std::move(figures), next = std::move(next)](
          Error error, std::unique_ptr<PortStream::Tls> stream) {
        if (error) {
          // A peer that fails its handshake is not logged: a scanner would
          // fill the log.
          if (error.kind() == Error::Kind::Deadline) {
            figures.limitHit(metrics::Site::Port, metrics::Limit::ClassifyTimeout);
          }
          return;
        }
        auto encrypted =
            std::make_shared<Classifying>(PortStream(std::move(stream)), std::move(*slot));
        Classifying::startDeadline(encrypted, classifyTimeout, figures);
        boost::asio::dispatch(encrypted->strand, [encrypted, next] { next(encrypted); });
      });
}

}  // namespace
#endif

bool takeTls(RpcServer& server, const std::shared_ptr<Classifying>& pending,
             std::function<void(std::shared_ptr<Classifying>)> next) {
  const PortTls& port = server.tls();
  if (!port.tls) return false;
  if (pending->bytes.empty() || !tls::looksLikeTlsHello(pending->bytes)) {
    if (!port.required) return false;
    // Nothing of a plain request is served: not even an error answer, which
    // would tell a prober what the port speaks.
    pending->settle();
    server.figures().limitHit(metrics::Site::Port, metrics::Limit::TlsRequired);
    pending->close();
    return true;
  }
#if NF_HAVE_TLS
  // The handshake has its own time; the classify deadline starts again once
  // it is done, for the decrypted bytes.
  pending->settle();
  const std::chrono::milliseconds timeout =
      port.handshakeTimeout.count() > 0 ? port.handshakeTimeout : kDefaultHandshakeTimeout;
  // The slot follows the connection; a std::function must be copyable.
  auto slot = std::make_shared<ConnectionSlot>(std::move(pending->slot));
  const std::chrono::milliseconds classifyTimeout = server.options().classifyTimeout;
  // The handshake runs on the loop that will serve the connection.
  PortStream moved = server.toServingLoop(std::move(pending->stream));
  auto executor = moved.get_executor();
  boost::asio::post(executor, [holder = port.tls, moved = std::move(moved),
                               bytes = std::move(pending->bytes), timeout, slot, classifyTimeout,
                               figures = server.figures(), next = std::move(next)]() mutable {
    handshake(*holder, std::move(moved), std::move(bytes), timeout, slot, classifyTimeout,
              std::move(figures), std::move(next));
  });
  return true;
#else
  // No TLS in this build: a server never gets a holder (loading one fails).
  (void)next;
  pending->settle();
  pending->close();
  return true;
#endif
}

}  // namespace rpc
