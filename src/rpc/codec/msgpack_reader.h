// MessagePack reader.
//
// Reads values straight from the payload bytes. A record accepts a map (keys
// matched to field names with letter case; unknown entries skipped whatever
// they hold), an array of exactly as many elements as it has fields, or nil
// (every field reset). Integer fields take every integer form and nil (0);
// string fields take str, bin and nil (empty); integer lists take an array or
// nil (absent). Input that ends where a value should begin fails with "EOF",
// input that ends inside one with "unexpected EOF". Bytes after the first
// complete value are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/record.h"

namespace rpc::msgpack {

// One value's code and what immediately follows it: the value itself for
// scalars, the element or entry count for arrays and maps (whose contents
// follow), the bytes for str, bin and extension values.
struct Header {
  enum Type { Nil, Bool, Int, Uint, Float, Str, Bin, Array, Map, Ext };
  Type type = Nil;
  uint8_t code = 0;
  int64_t i = 0;   // Int, and Uint as its bits
  uint64_t u = 0;  // Uint, and Bool as 0 or 1
  double d = 0;    // Float (float 32 widened)
  uint64_t count = 0;
  std::string_view bytes;  // Str, Bin; Ext: type byte then data
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  Error readRecord(const RecordInfo& info, void* record);
  Error readInt(int64_t& v);
  Error readString(std::string& s);
  Error readIntList(IntList& list);
  // Skips one value of any type, nested ones included.
  Error skip();
  // Reads one value's header; see Header.
  Error readHeader(Header& h);

  // Bytes consumed so far.
  size_t offset() const { return pos_; }

 private:
  Error readCode(uint8_t& code);
  // Makes sure n more bytes are there.
  Error need(size_t n) const;
  uint64_t takeBig(int bytes);
  // Reads the big-endian length that follows a code; n is its width in bytes.
  Error readLength(int bytes, uint64_t& len);
  // The element, entry or byte count of a str, bin, array or map code: held
  // in the code itself when width is 0, else in the width bytes after it.
  Error readCount(uint8_t code, int width, uint64_t& n);
  // Reads a str, bin or nil (empty) value as a view into the input.
  Error readBytes(std::string_view& s);
  // Takes the next n bytes, which must all be there.
  Error take(uint64_t n, std::string_view& bytes);
  // The forms most values take, read without building an Error (which costs
  // more than the value itself): an integer whose bytes are all there, and
  // a fixstr likewise. False, with nothing consumed, for any other form or
  // short input, which the general path then reads and reports.
  bool tryInt(int64_t& v);
  bool tryFixBytes(std::string_view& s);

  std::string_view in_;
  size_t pos_ = 0;
};

template <Record R>
Error readRecord(std::string_view in, R& r) {
  return Reader(in).readRecord(recordInfo<R>(), &r);
}

// One int64 as a whole payload (the form heartbeat payloads take).
inline Error decodeInt64(std::string_view in, int64_t& v) {
  return Reader(in).readInt(v);
}

// Growth limits while reading: a list's storage grows by at most this many
// elements at a time.
inline constexpr size_t kListStep = 10000;

}  // namespace rpc::msgpack
