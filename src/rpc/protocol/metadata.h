// The metadata block of a frame: entries of 4-byte big-endian key length,
// key, 4-byte value length, value, one after the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "rpc/protocol/message.h"

namespace rpc::protocol {

inline constexpr std::string_view kMetadataMissingText =
    "wrong metadata lines. some keys or values are missing";

// Bytes that encodeMetadata writes for `metadata`.
size_t metadataSize(const Metadata& metadata);

// Writes the block for `metadata` at `out` (metadataSize bytes); returns the
// end of what was written.
char* writeMetadata(const Metadata& metadata, char* out);

std::string encodeMetadata(const Metadata& metadata);

// Parses a whole block; a key that occurs twice keeps its last value.
base::Result<Metadata> parseMetadata(std::string_view block);

}  // namespace rpc::protocol
