// The JSON text writer shared by every producer of wire JSON.
//
// Output has no blanks or line breaks. Strings escape ", \, \n, \r, \t, other
// bytes below 0x20 as \u00xx (lower-case hex), U+2028/U+2029 as \u2028/\u2029
// and every byte that is not part of valid UTF-8 as \ufffd. With escapeHtml
// the characters <, > and & are written as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.h"

namespace rpc::json {

struct WriteOptions {
  bool escapeHtml = true;
};

void appendString(std::string& out, std::string_view s, WriteOptions opt = {});
void appendInt(std::string& out, int64_t v);
// Writes the record as an object, members in declaration order.
void appendRecord(std::string& out, const RecordInfo& info, const void* record,
                  WriteOptions opt = {});

template <Record R>
std::string writeRecord(const R& r, WriteOptions opt = {}) {
  std::string out;
  appendRecord(out, recordInfo<R>(), &r, opt);
  return out;
}

}  // namespace rpc::json
