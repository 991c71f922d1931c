// The output side of a TLS connection whose handshake is done, written
// straight to its socket: records are encrypted into a buffer of this writer
// and sent with a non-blocking write, as a plain connection sends its bytes,
// instead of through the TLS stream's asynchronous write (one more loop turn
// and one more wake-up per reply). Only in builds with TLS (NF_HAVE_TLS).
//
//   rpc::tls::RecordWriter out(stream.native_handle());  // takes the stream's output
//   size_t taken = out.writeSome(socket, buffers, ec);   // plaintext bytes taken
//   if (taken < total || out.holdsOutput())
//     out.asyncWrite(socket, rest, done);                // what is held, then `rest`
//
// What the socket does not take at once is held (at most the records of one
// step, kStepBytes of plaintext) and goes out first on the next write. Once
// made, the writer owns the connection's output: everything the TLS engine
// writes later (a close_notify, an answer to a key update a read received)
// comes here too, and the TLS stream's own writes must no longer be used.
// Reads stay the stream's. One thread: the connection's loop.
#pragma once

#include <boost/asio/buffer.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rpc/tls/engine_bio.h"

namespace rpc::tls {

class RecordWriter {
 public:
  using Socket = EngineSocket;
  using Done = EngineDone;

  // Plaintext encrypted per step: a step's records are sent before the next
  // step is encrypted, so the writer never holds more than one step.
  static constexpr size_t kStepBytes = 64 * 1024;

  // Takes over the output of `ssl`, whose handshake is done and whose
  // output so far has been sent.
  explicit RecordWriter(ssl_st* ssl);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Sends what is held, then encrypts and sends `buffers` while the socket
  // (non-blocking) takes everything: returns the plaintext bytes taken,
  // would_block when none. Taken bytes may still be held in part.
  size_t writeSome(Socket& socket, std::span<const boost::asio::const_buffer> buffers,
                   boost::system::error_code& ec);

  // Bytes of records not yet taken by the socket, an asynchronous write's
  // aside.
  size_t heldBytes() const { return out_.size() - outSent_; }
  bool holdsOutput() const { return heldBytes() > 0; }

  // Sends what is held, then all of `buffers` (which must stay valid until
  // `done`); `done(ec, plaintext bytes of buffers)` runs on the socket's
  // executor, never inside this call. One at a time, and no writeSome
  // meanwhile.
  void asyncWrite(Socket& socket, std::vector<boost::asio::const_buffer> buffers, Done done);
  bool writing() const { return writing_; }

  // Sends the TLS close message with what is held, as far as the socket
  // takes it without waiting (the connection is closing: nothing waits for
  // the rest). Nothing while an asynchronous write is under way.
  void closeNotify(Socket& socket);

 private:
  struct AsyncWrite;

  // Sends held records without waiting; true when none is left.
  bool sendHeld(Socket& socket, boost::system::error_code& ec);
  // Encrypts up to kStepBytes of `buffers` from (*index, *offset) on;
  // false on a TLS error (ec set).
  bool encryptStep(std::span<const boost::asio::const_buffer> buffers, size_t* index,
                   size_t* offset, size_t* taken, boost::system::error_code& ec);
  void continueAsync(Socket& socket, const std::shared_ptr<AsyncWrite>& op);

  static int sink(bio_st* bio, const char* data, int size);

  ssl_st* ssl_;
  bio_st* bio_ = nullptr;  // owned by the TLS engine; its data points here
  std::string out_;        // records; out_[0, outSent_) are sent
  size_t outSent_ = 0;
  std::string sending_;  // the records an asynchronous write is sending
  bool writing_ = false;
};

}  // namespace rpc::tls
