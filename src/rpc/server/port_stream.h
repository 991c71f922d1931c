// The byte stream of one connection on the service port: the accepted TCP
// socket, or TLS over it once the connection began with a handshake. The
// doors read and write through this one type, so their code is the same for
// both; only the few operations below look at which it is.
//
// Plain, every operation goes straight to the socket. Over TLS:
//   - read_some without waiting returns only what the TLS layer has already
//     decrypted (more may sit in its buffers: the next async_read_some
//     returns it at once);
//   - write_some without waiting takes nothing (a TLS record cut short by a
//     full socket cannot be finished later by a fresh call), so the writer
//     goes on with async_write, which sends what it is given as one
//     plaintext run, cut into full records;
//   - a peer that closes without the TLS close message is an end of stream.
// Everything runs on the connection's loop thread, except shutdown() and
// close(), which act on the socket itself.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#if NF_HAVE_TLS
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "rpc/tls/tls_accept.h"
#endif

namespace rpc {

class PortStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
#if NF_HAVE_TLS
  using Tls = tls::TlsStream<boost::beast::tcp_stream>;
#endif

  // A plain connection (implicit: a socket is a plain port stream).
  PortStream(Socket socket) : plain_(std::move(socket)) {}  // NOLINT(google-explicit-constructor)
#if NF_HAVE_TLS
  // A connection whose TLS handshake is done.
  explicit PortStream(std::unique_ptr<Tls> tls)
      : plain_(tls->stream().get_executor()), tls_(std::move(tls)) {}
  // The TLS stream, taken out; null when plain.
  std::unique_ptr<Tls> releaseTls() {
    return std::move(tls_);
  }
#endif
  PortStream(PortStream&&) noexcept = default;
  PortStream& operator=(PortStream&&) noexcept = default;

  bool encrypted() const {
#if NF_HAVE_TLS
    return tls_ != nullptr;
#else
    return false;
#endif
  }

  // The TCP socket under the stream.
  Socket& socket() {
#if NF_HAVE_TLS
    if (tls_) return tls_->stream().next_layer().socket();
#endif
    return plain_;
  }
  Socket::executor_type get_executor() {
    return socket().get_executor();
  }

  template <class Buffer, class Handler>
  void async_read_some(const Buffer& buffer, Handler&& handler) {
#if NF_HAVE_TLS
    if (tls_) {
      return tls_->stream().async_read_some(
          buffer, [h = std::forward<Handler>(handler)](
                      boost::system::error_code ec, size_t n) mutable { h(endOfStream(ec), n); });
    }
#endif
    plain_.async_read_some(buffer, std::forward<Handler>(handler));
  }

  // What can be read without waiting (would_block when nothing).
  template <class Buffer>
  size_t read_some(const Buffer& buffer, boost::system::error_code& ec) {
#if NF_HAVE_TLS
    if (tls_) {
      // Decrypted bytes only: the TLS layer does not touch the socket then.
      if (SSL_pending(tls_->stream().native_handle()) <= 0) {
        ec = boost::asio::error::would_block;
        return 0;
      }
      size_t n = tls_->stream().read_some(buffer, ec);
      ec = endOfStream(ec);
      return n;
    }
#endif
    return plain_.read_some(buffer, ec);
  }

  // Writes what the stream takes without waiting (would_block when nothing).
  size_t write_some(std::span<const boost::asio::const_buffer> buffers,
                    boost::system::error_code& ec) {
#if NF_HAVE_TLS
    if (tls_) {
      ec = boost::asio::error::would_block;
      return 0;
    }
#endif
    return plain_.write_some(buffers, ec);
  }

  // Writes all of `buffers`; `handler(ec, bytes)`. One at a time.
  template <class Handler>
  void async_write(std::vector<boost::asio::const_buffer> buffers, Handler&& handler) {
#if NF_HAVE_TLS
    if (tls_) {
      // One plaintext run: full records rather than one per buffer.
      tlsOut_.clear();
      for (const auto& b : buffers) tlsOut_.append(static_cast<const char*>(b.data()), b.size());
      return boost::asio::async_write(tls_->stream(), boost::asio::buffer(tlsOut_),
                                      std::forward<Handler>(handler));
    }
#endif
    boost::asio::async_write(plain_, std::move(buffers), std::forward<Handler>(handler));
  }

  void non_blocking(bool on, boost::system::error_code& ec) {
    socket().non_blocking(on, ec);
  }
  // Both directions of the socket; any thread.
  void shutdown(boost::system::error_code& ec) {
    socket().shutdown(Socket::shutdown_both, ec);
  }
  void close(boost::system::error_code& ec) {
    socket().close(ec);
  }

 private:
#if NF_HAVE_TLS
  static boost::system::error_code endOfStream(boost::system::error_code ec) {
    if (ec == boost::asio::ssl::error::stream_truncated) return boost::asio::error::eof;
    return ec;
  }
#endif

  Socket plain_;  // the socket when plain; unopened under TLS
#if NF_HAVE_TLS
  std::unique_ptr<Tls> tls_;
  std::string tlsOut_;  // the plaintext of the write under way
#endif
};

}  // namespace rpc
