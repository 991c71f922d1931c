// MessagePack writer.
//
// Of the forms MessagePack allows, the shortest is always chosen; integers of
// 0 or more take the unsigned forms, negative ones the signed forms. A record
// is a map of its fields in declaration order, keyed by field name; an absent
// integer list is nil.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.h"

namespace rpc::msgpack {

void appendNil(std::string& out);
void appendBool(std::string& out, bool v);
void appendInt(std::string& out, int64_t v);
void appendUint(std::string& out, uint64_t v);
void appendDouble(std::string& out, double v);
void appendString(std::string& out, std::string_view s);
void appendArrayHeader(std::string& out, uint32_t n);
void appendMapHeader(std::string& out, uint32_t n);
void appendRecord(std::string& out, const RecordInfo& info, const void* record);

template <Record R>
std::string writeRecord(const R& r) {
  std::string out;
  appendRecord(out, recordInfo<R>(), &r);
  return out;
}

// One int64 as a whole payload (the form heartbeat payloads take).
inline std::string encodeInt64(int64_t v) {
  std::string out;
  appendInt(out, v);
  return out;
}

}  // namespace rpc::msgpack
