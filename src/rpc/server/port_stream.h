// The byte stream of one connection on the service port: the accepted TCP
// socket, or TLS over it once the connection began with a handshake. The
// doors read and write through this one type, so their code is the same for
// both; only the few operations below look at which it is.
//
// Plain, every operation goes straight to the socket. Over TLS:
//   - on a non-blocking socket (the binary door's) reads go straight to the
//     socket too: the TLS stream's own non-blocking reads until it has
//     nothing, then tls::RecordReader, which reads the socket itself
//     (instead of the TLS stream's asynchronous read over the transport's);
//     read_some takes what the socket has without waiting;
//   - on a blocking socket read_some without waiting returns only what the
//     TLS layer has already decrypted (more may sit in its buffers: the next
//     async_read_some returns it at once);
//   - writes go straight to the socket (tls::RecordWriter): write_some
//     encrypts and sends without waiting; the records the socket did not
//     take are held (heldBytes) and go out first on the next write, so a
//     writer that sees them calls async_write, which sends them and then
//     what it is given. From the first write on the stream's output is the
//     writer's: releaseTls() is for a stream nothing was written to;
//   - a peer that closes without the TLS close message is an end of stream.
// Everything runs on the connection's loop thread, except shutdown() and
// close(), which act on the socket itself.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#if NF_HAVE_TLS
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "rpc/tls/record_reader.h"
#include "rpc/tls/record_writer.h"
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
    assert(!writer_ && !reader_);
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

  // `handler(ec, bytes)` runs on the handler's own executor (a strand it
  // is bound to), never inside this call.
  template <class Buffer, class Handler>
  void async_read_some(const Buffer& buffer, Handler&& handler) {
#if NF_HAVE_TLS
    if (tls_) {
      if (socket().non_blocking()) return readTls(buffer, std::forward<Handler>(handler));
      auto executor = boost::asio::get_associated_executor(handler, get_executor());
      return tls_->stream().async_read_some(
          buffer,
          boost::asio::bind_executor(executor, [h = std::forward<Handler>(handler)](
                                                   boost::system::error_code ec, size_t n) mutable {
            h(endOfStream(ec), n);
          }));
    }
#endif
    plain_.async_read_some(buffer, std::forward<Handler>(handler));
  }

  // What can be read without waiting (would_block when nothing).
  template <class Buffer>
  size_t read_some(const Buffer& buffer, boost::system::error_code& ec) {
#if NF_HAVE_TLS
    if (tls_) {
      if (reader_) return reader_->readSome(socket(), boost::asio::mutable_buffer(buffer), ec);
      if (socket().non_blocking()) {
        size_t n = tls_->stream().read_some(buffer, ec);
        ec = endOfStream(ec);
        return n;
      }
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
    if (tls_) return writer().writeSome(socket(), buffers, ec);
#endif
    return plain_.write_some(buffers, ec);
  }

  // Bytes a write took that the socket has not yet (TLS records held):
  // async_write sends them first.
  size_t heldBytes() const {
#if NF_HAVE_TLS
    if (writer_) return writer_->heldBytes();
#endif
    return 0;
  }

  // Writes what is held, then all of `buffers`; `handler(ec, bytes of
  // buffers)`. One at a time.
  template <class Handler>
  void async_write(std::vector<boost::asio::const_buffer> buffers, Handler&& handler) {
#if NF_HAVE_TLS
    if (tls_) {
      return writer().asyncWrite(socket(), std::move(buffers), std::forward<Handler>(handler));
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
  // Tells a TLS peer the stream ends (close_notify), without waiting and
  // only when no write is under way; nothing when plain. On the loop's
  // thread, before shutdown().
  void closeNotify() {
#if NF_HAVE_TLS
    if (tls_) writer().closeNotify(socket());
#endif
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
  // Reads on a non-blocking socket: the TLS stream's own non-blocking read
  // until it has nothing, then the reader's (tls::RecordReader). The handler
  // runs as a completion, never inside this call.
  template <class Buffer, class Handler>
  void readTls(const Buffer& buffer, Handler&& handler) {
    if (!reader_) {
      boost::system::error_code ec;
      const size_t n = tls_->stream().read_some(buffer, ec);
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
        ec = endOfStream(ec);
        auto executor = boost::asio::get_associated_executor(handler, get_executor());
        return boost::asio::post(
            executor, [h = std::forward<Handler>(handler), ec, n]() mutable { h(ec, n); });
      }
      reader_ = std::make_unique<tls::RecordReader>(tls_->stream().native_handle());
    }
    using Bound = boost::asio::associated_executor_t<std::decay_t<Handler>, Socket::executor_type>;
    if constexpr (std::is_same_v<Bound, Socket::executor_type>) {
      // The reader completes on the socket's executor: the handler's own.
      reader_->asyncRead(socket(), boost::asio::mutable_buffer(buffer),
                         std::forward<Handler>(handler));
    } else {
      auto executor = boost::asio::get_associated_executor(handler, get_executor());
      reader_->asyncRead(socket(), boost::asio::mutable_buffer(buffer),
                         [executor, h = std::forward<Handler>(handler)](
                             const boost::system::error_code& ec, size_t n) mutable {
                           boost::asio::dispatch(executor,
                                                 [h = std::move(h), ec, n]() mutable { h(ec, n); });
                         });
    }
  }

  // Made at the first write; the TLS stream's own writes go unused then.
  tls::RecordWriter& writer() {
    if (!writer_) writer_ = std::make_unique<tls::RecordWriter>(tls_->stream().native_handle());
    return *writer_;
  }
#endif

  Socket plain_;  // the socket when plain; unopened under TLS
#if NF_HAVE_TLS
  std::unique_ptr<Tls> tls_;
  // Declared after tls_: destroyed first.
  std::unique_ptr<tls::RecordWriter> writer_;
  std::unique_ptr<tls::RecordReader> reader_;
#endif
};

}  // namespace rpc
