// Blocking frame reading over a minimal byte-stream interface, for tests,
// tools and simple clients; servers feed a FrameParser directly.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "rpc/protocol/message.h"

namespace rpc::protocol {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one and at most into.size() bytes and returns the count.
  // 0 with no error means the stream has ended.
  virtual size_t read(std::span<char> into, Error& error) = 0;
};

// Reads exactly one frame into a newly made `message`, never reading past
// its end. Errors: Disconnected "EOF" when the stream ends between frames,
// Disconnected "unexpected EOF" when it ends inside one, the stream's own
// error, or the frame's (wrong magic, malformed body, metadata, compression).
base::Result<RpcMessage> readFrame(ByteReader& stream, uint32_t frameSizeLimit = 0);

// A stream over bytes held in memory, handing out at most `chunk` bytes per
// read (to exercise partial reads).
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string bytes, size_t chunk = SIZE_MAX)
      : bytes_(std::move(bytes)), chunk_(chunk == 0 ? 1 : chunk) {}
  size_t read(std::span<char> into, Error& error) override;
  size_t position() const { return pos_; }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace rpc::protocol
