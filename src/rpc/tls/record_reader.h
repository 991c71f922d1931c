// The input side of a TLS connection, read straight from its socket once
// taken over: ciphertext is read with the socket's own reads (non-blocking,
// or asynchronous with the reactor's first try at once) into a buffer of
// this reader, which the TLS engine decrypts from, instead of through the
// TLS stream's asynchronous read (a composed operation over the transport's
// per call). Only in builds with TLS (NF_HAVE_TLS).
//
//   size_t n = stream.read_some(buf, ec);            // the stream's own read...
//   if (ec == would_block) reader.emplace(ssl);      // ...has nothing: take over
//   n = reader->readSome(socket, buf, ec);           // decrypted bytes, or would_block
//   reader->asyncRead(socket, buf, done);            // waits for the socket
//
// Take over only right after the stream's non-blocking read returned
// would_block: its own buffers hold no more than part of a record then, and
// the reader takes that part with it. From then on the stream's reads must
// no longer be used. One thread: the connection's loop.
#pragma once

#include <boost/asio/buffer.hpp>
#include <memory>

#include "rpc/tls/engine_bio.h"

namespace rpc::tls {

class RecordReader {
 public:
  using Socket = EngineSocket;
  using Done = EngineDone;

  // Ciphertext read from the socket at a time.
  static constexpr size_t kReadBytes = 16 * 1024;

  explicit RecordReader(ssl_st* ssl);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Decrypted bytes into `buffer`, reading the socket (non-blocking) when
  // the engine has none: would_block when there is nothing yet, eof at the
  // end of the stream (with or without the TLS close message).
  size_t readSome(Socket& socket, boost::asio::mutable_buffer buffer,
                  boost::system::error_code& ec);

  // Decrypted bytes into `buffer` as soon as there are, waiting for the
  // socket when the engine has none; `done` runs as a completion on the
  // socket's executor (`buffer` must stay valid until then). One at a time.
  void asyncRead(Socket& socket, boost::asio::mutable_buffer buffer, Done done);

 private:
  // Decrypts into `buffer` from what was read; would_block when the engine
  // needs more.
  size_t decrypt(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
  void readSocket(Socket& socket, boost::asio::mutable_buffer buffer, Done done);
  // Room for the next socket read, at in_[end_, size_); false when full.
  bool makeRoom();

  static int source(bio_st* bio, char* data, int size);
  static long control(bio_st* bio, int command, long, void*);

  ssl_st* ssl_;
  bio_st* bio_ = nullptr;       // owned by the TLS engine; its data points here
  std::unique_ptr<char[]> in_;  // ciphertext read: [begin_, end_) not yet decrypted
  size_t size_ = kReadBytes;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace rpc::tls
