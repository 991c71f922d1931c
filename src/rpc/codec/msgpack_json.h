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

namespace rpc::msgpack {

inline constexpr int kMaxConvertDepth = 1000;

// Appends the MessagePack form of the JSON text json to out.
Error fromJson(std::string_view json, std::string& out);
// Appends the JSON text of the first MessagePack value in bytes to out.
Error toJson(std::string_view bytes, std::string& out);

}  // namespace rpc::msgpack
