// gzip (RFC 1952) payload compression with recycled zlib streams and
// scratch buffers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rpc::protocol {

// A byte buffer lent from a stock; it goes back when the last owner lets go.
using SharedBytes = std::shared_ptr<std::string>;

// An empty buffer from the stock of scratch buffers.
SharedBytes takeScratch();

// Payloads longer than this are sent compressed when the sender may
// compress (a client configured to, a server replying to a compressed
// request); shorter ones gain too little to be worth the work.
inline constexpr size_t kCompressThreshold = 1024;

// One gzip member at the default level, flushed before it is closed.
// Returns false when zlib fails (the caller then sends the bytes as they are).
bool gzipCompress(std::string_view in, std::string& out);

// Most bytes a compressed payload may inflate to. Real payloads are a few
// KiB; without a cap a frame of a few MiB could inflate to many GiB.
inline constexpr size_t kMaxInflatedSize = 64 * 1024 * 1024;

// The whole gzip stream of `in`, several concatenated members read as one.
// Fails as soon as the inflated bytes would pass `maxSize`, without
// inflating the rest (an error of kind Overloaded).
Error gzipDecompress(std::string_view in, std::string& out, size_t maxSize = kMaxInflatedSize);

}  // namespace rpc::protocol
