// The server side of a TLS handshake on a connection already accepted, whose
// first bytes a port demux has read to tell TLS from the plain protocols
// (looksLikeTlsHello). Only in builds with TLS (NF_HAVE_TLS).
//
//   rpc::tls::acceptTls(*serverTls, std::move(socket), std::move(firstBytes), 10s,
//       [](rpc::Error e, std::unique_ptr<rpc::tls::TlsStream<tcp::socket>> s) { ... });
#pragma once

#if !NF_HAVE_TLS
#error "this build has no TLS"
#endif

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "rpc/tls/server_tls.h"

namespace rpc::tls {

// A TLS stream over `NextLayer` (a tcp::socket, or a beast::tcp_stream for
// its time-outs) together with the context it was made from, which must
// outlive it: the holder may have moved on to a reloaded one meanwhile.
template <class NextLayer>
class TlsStream {
 public:
  TlsStream(NextLayer next, std::shared_ptr<boost::asio::ssl::context> context)
      : context_(std::move(context)), stream_(std::move(next), *context_) {}
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  boost::beast::ssl_stream<NextLayer>& stream() { return stream_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> context_;  // declared first: destroyed last
  boost::beast::ssl_stream<NextLayer> stream_;
};

template <class NextLayer>
using TlsAccepted = std::function<void(base::Error, std::unique_ptr<TlsStream<NextLayer>>)>;

namespace detail {

inline void closeLowest(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

template <class Protocol, class Executor, class RatePolicy>
void closeLowest(boost::beast::basic_stream<Protocol, Executor, RatePolicy>& stream) {
  stream.close();
}

template <class NextLayer>
struct Handshake {
  Handshake(std::unique_ptr<TlsStream<NextLayer>> s, std::string head, TlsAccepted<NextLayer> d)
      : tls(std::move(s)),
        timer(tls->stream().get_executor()),
        firstBytes(std::move(head)),
        done(std::move(d)) {}
  std::unique_ptr<TlsStream<NextLayer>> tls;
  boost::asio::steady_timer timer;
  std::string firstBytes;  // handed to the handshake before anything is read
  TlsAccepted<NextLayer> done;
  bool timedOut = false;
};

}  // namespace detail

// Completes the server handshake of `next` with the holder's current context,
// `firstBytes` being what was read from it already. `done` gets the stream,
// or an error: Deadline when the handshake took longer than `timeout`,
// Disconnected when it failed (a client without a certificate under mutual
// TLS, a peer that is not TLS after all). The connection is closed on an
// error. `next` must live on a strand (or a one-thread context): the time-out
// and the handshake run on its executor.
template <class NextLayer>
void acceptTls(const ServerTls& tls, NextLayer next, std::string firstBytes,
               std::chrono::milliseconds timeout, TlsAccepted<NextLayer> done) {
  auto h = std::make_shared<detail::Handshake<NextLayer>>(
      std::make_unique<TlsStream<NextLayer>>(std::move(next), tls.current()), std::move(firstBytes),
      std::move(done));
  h->timer.expires_after(timeout);
  h->timer.async_wait([h](const boost::system::error_code& ec) {
    if (ec || !h->tls) return;
    h->timedOut = true;
    detail::closeLowest(boost::beast::get_lowest_layer(h->tls->stream()));
  });
  h->tls->stream().async_handshake(
      boost::asio::ssl::stream_base::server, boost::asio::buffer(h->firstBytes),
      [h](const boost::system::error_code& ec, size_t) {
        h->timer.cancel();
        if (h->timedOut || ec) {
          detail::closeLowest(boost::beast::get_lowest_layer(h->tls->stream()));
          h->tls.reset();
          return h->done(h->timedOut
                             ? base::Error::deadline("tls: handshake timed out")
                             : base::Error::disconnected("tls: handshake failed: " + ec.message()),
                         nullptr);
        }
        h->done({}, std::move(h->tls));
      });
}

}  // namespace rpc::tls
