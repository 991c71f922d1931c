// Conversion between MessagePack bytes and JSON text, for tools that take
// arguments as JSON and show MessagePack replies as JSON.
//
// JSON to MessagePack: objects become maps (members in their order), arrays
// arrays, integers take the shortest integer form (unsigned when not
// negative), other numbers float 64, strings str. MessagePack to JSON: the
// first value of the input; bin values become strings of their bytes, bytes
// that are not valid UTF-8 are replaced by U+FFFD, and extension values fail.
// Nesting deeper than kMaxDepth fails either way.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace rpc::msgpack {

inline constexpr int kMaxConvertDepth = 1000;

// The MessagePack form of the JSON text `json`.
base::Result<std::string> fromJson(std::string_view json);
// The JSON text of the first MessagePack value in `bytes`.
base::Result<std::string> toJson(std::string_view bytes);

}  // namespace rpc::msgpack
