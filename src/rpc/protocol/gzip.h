// gzip (RFC 1952) payload compression with recycled zlib streams and
// scratch buffers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rpc/error.h"

namespace rpc::protocol {

// A byte buffer lent from a stock; it goes back when the last owner lets go.
using SharedBytes = std::shared_ptr<std::string>;

// An empty buffer from the stock of scratch buffers.
SharedBytes takeScratch();

// One gzip member at the default level, flushed before it is closed.
// Returns false when zlib fails (the caller then sends the bytes as they are).
bool gzipCompress(std::string_view in, std::string& out);

// The whole gzip stream of `in`, several concatenated members read as one.
Error gzipDecompress(std::string_view in, std::string& out);

}  // namespace rpc::protocol
