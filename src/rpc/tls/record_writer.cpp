#include "rpc/tls/record_writer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

namespace rpc::tls {

namespace {

// Plaintext of one full record.
constexpr size_t kRecordBytes = 16 * 1024;
// A buffer of records larger than this is let go once sent, so an idle
// connection that once sent a large reply does not keep its size.
constexpr size_t kKeptBytes = 4 * 1024;

// Small buffers (the frames of one batch) gathered into one record; emptied
// before each encryptStep returns, so one per thread serves every writer.
thread_local std::string tStage;

// The engine flushes after its handshake and alert messages: the bytes are
// in the writer already.
long sinkControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

boost::system::error_code tlsError() {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return boost::asio::error::broken_pipe;
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace

struct RecordWriter::AsyncWrite {
  std::vector<boost::asio::const_buffer> buffers;
  size_t index = 0, offset = 0;  // the next plaintext byte to encrypt
  size_t taken = 0;              // plaintext encrypted
  Done done;
};

RecordWriter::RecordWriter(ssl_st* ssl) : ssl_(ssl) {
  static BIO_METHOD* const method =
      makeBioMethod("record writer", nullptr, &RecordWriter::sink, &sinkControl);
  bio_ = BIO_new(method);
  BIO_set_data(bio_, this);
  // The engine's own output bio (which only its stream's writes would send)
  // is let go; its input stays.
  SSL_set0_wbio(ssl_, bio_);
}

RecordWriter::~RecordWriter() {
  // The engine may outlive the writer by a moment and never writes then;
  // the guard makes a late write fail rather than touch a freed writer.
  BIO_set_data(bio_, nullptr);
}

int RecordWriter::sink(bio_st* bio, const char* data, int size) {
  auto* self = static_cast<RecordWriter*>(BIO_get_data(bio));
  if (!self || size < 0) return -1;
  self->out_.append(data, static_cast<size_t>(size));
  return size;
}

bool RecordWriter::sendHeld(Socket& socket, boost::system::error_code& ec) {
  while (out_.size() > outSent_) {
    outSent_ += socket.write_some(
        boost::asio::const_buffer(out_.data() + outSent_, out_.size() - outSent_), ec);
    if (ec) return false;
  }
  if (out_.capacity() > kKeptBytes) {
    std::string().swap(out_);
  } else {
    out_.clear();
  }
  outSent_ = 0;
  return true;
}

bool RecordWriter::encryptStep(std::span<const boost::asio::const_buffer> buffers, size_t* index,
                               size_t* offset, size_t* taken, boost::system::error_code& ec) {
  auto encrypt = [&](const char* data, size_t size) {
    ::ERR_clear_error();
    while (size > 0) {
      size_t written = 0;
      // One record per call at most (the engine's partial-write mode).
      if (SSL_write_ex(ssl_, data, size, &written) != 1) {
        ec = tlsError();
        return false;
      }
      data += written;
      size -= written;
    }
    return true;
  };
  std::string& stage = tStage;
  stage.clear();
  size_t budget = kStepBytes;
  while (budget > 0 && *index < buffers.size()) {
    const auto& buffer = buffers[*index];
    const size_t left = buffer.size() - *offset;
    if (left == 0) {
      ++*index;
      *offset = 0;
      continue;
    }
    const char* data = static_cast<const char*>(buffer.data()) + *offset;
    if (stage.empty() && left >= kRecordBytes) {
      // A large buffer is encrypted where it lies.
      const size_t n = std::min(left, budget);
      if (!encrypt(data, n)) return false;
      *offset += n;
      *taken += n;
      budget -= n;
      continue;
    }
    const size_t n = std::min({left, budget, kRecordBytes - stage.size()});
    stage.append(data, n);
    *offset += n;
    *taken += n;
    budget -= n;
    if (stage.size() == kRecordBytes) {
      if (!encrypt(stage.data(), stage.size())) return false;
      stage.clear();
    }
  }
  const bool ok = stage.empty() || encrypt(stage.data(), stage.size());
  stage.clear();
  return ok;
}

size_t RecordWriter::writeSome(Socket& socket, std::span<const boost::asio::const_buffer> buffers,
                               boost::system::error_code& ec) {
  ec.clear();
  if (writing_) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  if (!sendHeld(socket, ec)) return 0;
  size_t index = 0, offset = 0, taken = 0;
  while (index < buffers.size()) {
    if (!encryptStep(buffers, &index, &offset, &taken, ec)) return taken;
    if (!sendHeld(socket, ec)) {
      // What the socket did not take is held: the step's plaintext is taken.
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec.clear();
      break;
    }
  }
  if (taken == 0 && !ec && holdsOutput()) ec = boost::asio::error::would_block;
  return taken;
}

void RecordWriter::asyncWrite(Socket& socket, std::vector<boost::asio::const_buffer> buffers,
                              Done done) {
  auto op = std::make_shared<AsyncWrite>();
  op->buffers = std::move(buffers);
  op->done = std::move(done);
  writing_ = true;
  continueAsync(socket, op);
}

void RecordWriter::continueAsync(Socket& socket, const std::shared_ptr<AsyncWrite>& op) {
  boost::system::error_code ec;
  if (!holdsOutput() && op->index < op->buffers.size()) {
    encryptStep(op->buffers, &op->index, &op->offset, &op->taken, ec);
  }
  if (ec || !holdsOutput()) {
    // Done (or failed) without waiting: `done` still runs as a completion.
    writing_ = false;
    boost::asio::post(socket.get_executor(), [op, ec] { op->done(ec, op->taken); });
    return;
  }
  if (outSent_ == 0) {
    sending_.swap(out_);
  } else {
    sending_.assign(out_, outSent_);
  }
  out_.clear();
  outSent_ = 0;
  boost::asio::async_write(socket, boost::asio::buffer(sending_),
                           [this, &socket, op](const boost::system::error_code& error, size_t) {
                             sending_.clear();
                             if (error) {
                               writing_ = false;
                               return op->done(error, op->taken);
                             }
                             if (!holdsOutput() && op->index >= op->buffers.size()) {
                               writing_ = false;
                               return op->done({}, op->taken);
                             }
                             continueAsync(socket, op);
                           });
}

void RecordWriter::closeNotify(Socket& socket) {
  if (writing_ || (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) return;
  ::ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  ::ERR_clear_error();
  boost::system::error_code ignored;
  sendHeld(socket, ignored);
}

}  // namespace rpc::tls
