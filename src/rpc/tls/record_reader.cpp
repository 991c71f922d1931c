#include "rpc/tls/record_reader.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>

namespace rpc::tls {

RecordReader::RecordReader(ssl_st* ssl) : ssl_(ssl) {
  // What the stream's input still holds comes along (the engine takes the
  // part of a record there is when it asks for more, so mostly nothing).
  BIO* old = SSL_get_rbio(ssl_);
  size_ = std::max(kReadBytes, static_cast<size_t>(BIO_ctrl_pending(old)));
  in_.reset(new char[size_]);
  while (end_ < size_) {
    const int n = BIO_read(old, in_.get() + end_, static_cast<int>(size_ - end_));
    if (n <= 0) break;
    end_ += static_cast<size_t>(n);
  }
  ::ERR_clear_error();
  static BIO_METHOD* const method =
      makeBioMethod("record reader", &RecordReader::source, nullptr, &RecordReader::control);
  bio_ = BIO_new(method);
  BIO_set_data(bio_, this);
  SSL_set0_rbio(ssl_, bio_);
}

RecordReader::~RecordReader() {
  // The engine may outlive the reader by a moment and never reads then.
  BIO_set_data(bio_, nullptr);
}

int RecordReader::source(bio_st* bio, char* data, int size) {
  auto* self = static_cast<RecordReader*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!self || size <= 0) return 0;
  if (self->begin_ == self->end_) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(static_cast<size_t>(size), self->end_ - self->begin_);
  std::memcpy(data, self->in_.get() + self->begin_, n);
  self->begin_ += n;
  return static_cast<int>(n);
}

long RecordReader::control(bio_st* bio, int command, long, void*) {
  auto* self = static_cast<RecordReader*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_PENDING:
      return self ? static_cast<long>(self->end_ - self->begin_) : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

size_t RecordReader::decrypt(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
  ec.clear();
  if (buffer.size() == 0) return 0;
  // Nothing read and nothing held by the engine (decrypted or not), and no
  // close message seen: the engine cannot give anything, so the failing
  // read and its error queue work are skipped (a connection waiting for its
  // next call lands here once per call).
  if (begin_ == end_ && SSL_has_pending(ssl_) == 0 &&
      (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  ::ERR_clear_error();
  size_t n = 0;
  if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n) == 1) return n;
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ:
      ec = boost::asio::error::would_block;
      break;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close message
      ec = boost::asio::error::eof;
      break;
    default: {
      const unsigned long code = ::ERR_get_error();
      ec = code ? boost::system::error_code(static_cast<int>(code),
                                            boost::asio::error::get_ssl_category())
                : boost::system::error_code(boost::asio::ssl::error::unexpected_result);
    }
  }
  ::ERR_clear_error();
  return 0;
}

bool RecordReader::makeRoom() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == size_) {
    std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return end_ < size_;
}

size_t RecordReader::readSome(Socket& socket, boost::asio::mutable_buffer buffer,
                              boost::system::error_code& ec) {
  for (;;) {
    const size_t n = decrypt(buffer, ec);
    if (ec != boost::asio::error::would_block) return n;
    // The engine takes everything it is given before it asks for more, so
    // there is room then; the check keeps a surprise from spinning.
    if (!makeRoom()) {
      ec = boost::asio::error::no_buffer_space;
      return 0;
    }
    const size_t got =
        socket.read_some(boost::asio::mutable_buffer(in_.get() + end_, size_ - end_), ec);
    if (ec) return 0;  // would_block, or eof: a peer gone without the close message
    end_ += got;
  }
}

void RecordReader::asyncRead(Socket& socket, boost::asio::mutable_buffer buffer, Done done) {
  // What the engine can decrypt already; the socket's own asynchronous read
  // tries the socket at once before it waits.
  boost::system::error_code ec;
  const size_t n = decrypt(buffer, ec);
  if (ec != boost::asio::error::would_block) {
    boost::asio::post(socket.get_executor(), [done = std::move(done), ec, n] { done(ec, n); });
    return;
  }
  readSocket(socket, buffer, std::move(done));
}

void RecordReader::readSocket(Socket& socket, boost::asio::mutable_buffer buffer, Done done) {
  if (!makeRoom()) {
    return boost::asio::post(socket.get_executor(), [done = std::move(done)] {
      done(boost::asio::error::no_buffer_space, 0);
    });
  }
  socket.async_read_some(boost::asio::mutable_buffer(in_.get() + end_, size_ - end_),
                         [this, &socket, buffer, done = std::move(done)](
                             const boost::system::error_code& error, size_t got) mutable {
                           if (error) return done(error, 0);
                           end_ += got;
                           boost::system::error_code ec;
                           const size_t n = decrypt(buffer, ec);
                           if (ec == boost::asio::error::would_block)
                             return readSocket(socket, buffer, std::move(done));
                           done(ec, n);
                         });
}

}  // namespace rpc::tls
