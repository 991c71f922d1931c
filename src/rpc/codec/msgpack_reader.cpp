/*
 * Decodes MessagePack from a string view by moving one offset, pos_, over it. A typed read takes
 * the code byte, derives the width of any length or number behind it, and checks that those bytes
 * are there before taking them. readRecord chooses a typed read for a known field and calls skip()
 * for an unknown key; skip() in turn works through readHeader(). An error does not put the offset
 * back. Views handed out point into the input, so the input must outlive them.
 */
#include "rpc/codec/msgpack_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace rpc::msgpack {
namespace {

// Two digits hold the largest uint8_t, so buf always suffices. There is no zero padding: code 5
// gives "5".
std::string hex(uint8_t code) {
  char buf[2];
  auto r = std::to_chars(buf, buf + sizeof buf, code, 16);
  return std::string(buf, r.ptr);
}

Error invalidCode(uint8_t code, std::string_view what) {
  std::string text = "msgpack: invalid code=";
  text += hex(code);
  text += " decoding ";
  text += what;
  return Error::failed(std::move(text));
}

bool isFixMap(uint8_t c) {
  return (c & 0xF0) == 0x80;
}
bool isFixArray(uint8_t c) {
  return (c & 0xF0) == 0x90;
}
bool isFixStr(uint8_t c) {
  return (c & 0xE0) == 0xA0;
}

// Width in bytes of the length that follows an array code, or -1.
int arrayLengthWidth(uint8_t c) {
  if (isFixArray(c)) return 0;
  if (c == 0xDC) return 2;
  if (c == 0xDD) return 4;
  return -1;
}

int mapLengthWidth(uint8_t c) {
  if (isFixMap(c)) return 0;
  if (c == 0xDE) return 2;
  if (c == 0xDF) return 4;
  return -1;
}

// Width of the length of str and bin forms, or -1.
int bytesLengthWidth(uint8_t c) {
  // Bin has no fix form, so width 0 here always means a fixstr.
  if (isFixStr(c)) return 0;
  switch (c) {
    case 0xD9:
    case 0xC4:
      return 1;
    case 0xDA:
    case 0xC5:
      return 2;
    case 0xDB:
    case 0xC6:
      return 4;
    default:
      return -1;
  }
}

// A fixint is the code itself: 0x00..0x7f are 0..127, 0xe0..0xff are -32..-1.
int64_t fixint(uint8_t code) {
  // For example 0xE5 is 229, and 229 - 256 gives -27.
  return code >= 0xE0 ? int64_t{code} - 0x100 : int64_t{code};
}

}  // namespace

Error Reader::readCode(uint8_t& code) {
  if (pos_ >= in_.size()) return Error::failed("EOF");
  code = static_cast<uint8_t>(in_[pos_++]);
  return {};
}

Error Reader::need(size_t n) const {
  // pos_ never passes the end, so this cannot wrap. Comparing n with what is left, instead of
  // adding it to pos_, keeps a huge n from overflowing.
  size_t left = in_.size() - pos_;
  if (left >= n) return {};
  return Error::failed(left == 0 ? "EOF" : "unexpected EOF");
}

// Does no bounds check of its own: callers make sure first that the bytes are there. The bytes 01
// 2C give 1, then 1 * 256 + 44 = 300.
uint64_t Reader::takeBig(int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) {
    // Without the cast, a char of 0x80 or more could widen as a negative number and set all the
    // higher bits.
    v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
  }
  return v;
}

Error Reader::readLength(int bytes, uint64_t& len) {
  if (Error e = need(static_cast<size_t>(bytes))) return e;
  len = takeBig(bytes);
  return {};
}

Error Reader::readCount(uint8_t code, int width, uint64_t& n) {
  // A fixstr holds its length in five bits, fixarray and fixmap in four: 0xA5 gives 5, 0x93 gives
  // 3. For wider forms readLength replaces this value.
  n = code & (isFixStr(code) ? 0x1F : 0x0F);
  if (width == 0) return {};
  return readLength(width, n);
}

bool Reader::tryInt(int64_t& v) {
  if (pos_ >= in_.size()) return false;
  const auto c = static_cast<uint8_t>(in_[pos_]);
  if (c <= 0x7F || c >= 0xE0) {
    v = fixint(c);
    ++pos_;
    return true;
  }
  if (c < 0xCC || c > 0xD3) return false;
  // The unsigned and signed codes each run through widths 1, 2, 4 and 8, so the low two bits of
  // the distance choose the width: 0xD1 - 0xCC is 5, 5 & 3 is 1, and the width is 2.
  const int width = 1 << ((c - 0xCC) & 3);
  // The 1 stands for the code byte, which is not consumed until the whole integer is known to be
  // there.
  if (in_.size() - pos_ - 1 < static_cast<size_t>(width)) return false;
  ++pos_;
  const uint64_t raw = takeBig(width);
  if (c >= 0xD0) {
    // Sign-extend from the value's width.
    const int shift = 64 - 8 * width;
    // The left shift brings the value's sign bit to bit 63 and the signed right shift copies it
    // down: a one-byte 0xFE is shifted by 56 both ways and becomes -2.
    v = static_cast<int64_t>(raw << shift) >> shift;
  } else {
    // A uint 64 above INT64_MAX is taken bit for bit.
    v = static_cast<int64_t>(raw);
  }
  return true;
}

bool Reader::tryFixBytes(std::string_view& s) {
  if (pos_ >= in_.size()) return false;
  const auto c = static_cast<uint8_t>(in_[pos_]);
  if (!isFixStr(c)) return false;
  const size_t n = c & 0x1F;
  if (in_.size() - pos_ - 1 < n) return false;
  s = in_.substr(pos_ + 1, n);
  pos_ += 1 + n;
  return true;
}

// tryInt consumes nothing when it returns false, so the general path starts again at the same
// code. It deals with nil, wrong codes and short input.
Error Reader::readInt(int64_t& v) {
  if (tryInt(v)) return {};
  uint8_t c;
  if (Error e = readCode(c)) return e;
  if (c <= 0x7F || c >= 0xE0) {
    v = fixint(c);
    return {};
  }
  if (c == 0xC0) {
    v = 0;
    return {};
  }
  if (c < 0xCC || c > 0xD3) return invalidCode(c, "int64");
  int width = 1 << ((c - 0xCC) & 3);
  if (Error e = need(static_cast<size_t>(width))) return e;
  uint64_t raw = takeBig(width);
  if (c >= 0xD0) {
    // Sign-extend from the value's width.
    int shift = 64 - 8 * width;
    v = static_cast<int64_t>(raw << shift) >> shift;
  } else {
    // A uint 64 above INT64_MAX is taken bit for bit.
    v = static_cast<int64_t>(raw);
  }
  return {};
}

Error Reader::readBytes(std::string_view& s) {
  if (tryFixBytes(s)) return {};
  uint8_t c;
  if (Error e = readCode(c)) return e;
  // Nil needs its own test because bytesLengthWidth knows only str and bin codes.
  if (c == 0xC0) {
    s = {};
    return {};
  }
  int width = bytesLengthWidth(c);
  if (width < 0) return invalidCode(c, "string/bytes length");
  uint64_t len;
  if (Error e = readCount(c, width, len)) return e;
  // The bytes are checked to be there before any storage is taken, so a
  // forged length costs nothing beyond the payload itself.
  return take(len, s);
}

// Copies the bytes, so the result does not depend on the input's lifetime. On failure s keeps its
// old value.
Error Reader::readString(std::string& s) {
  std::string_view b;
  if (Error e = readBytes(b)) return e;
  s.assign(b);
  return {};
}

Error Reader::readIntList(IntList& list) {
  uint8_t c;
  if (Error e = readCode(c)) return e;
  if (c == 0xC0) {
    list.reset();
    return {};
  }
  int width = arrayLengthWidth(c);
  if (width < 0) return invalidCode(c, "array length");
  uint64_t n;
  if (Error e = readCount(c, width, n)) return e;
  // An empty array leaves a present list with no elements, unlike nil, which leaves none. If an
  // element fails, those read before it stay in the list.
  std::vector<int64_t>& out = list.emplace();
  // Grown in bounded steps so that a forged count cannot reserve memory far
  // beyond the elements actually read.
  while (out.size() < n) {
    // A count of 25000 asks for room for 10000, then 20000, then 25000 elements if each reserve
    // gives just what was asked.
    if (out.size() == out.capacity()) {
      out.reserve(out.size() + std::min<uint64_t>(n - out.size(), kListStep));
    }
    int64_t v;
    if (Error e = readInt(v)) return e;
    out.push_back(v);
  }
  return {};
}

// In the map form, fields the map does not name keep the values they had, and a repeated key
// overwrites the earlier value. Nil and an empty array reset the record instead.
Error Reader::readRecord(const RecordInfo& info, void* record) {
  uint8_t c;
  if (Error e = readCode(c)) return e;
  if (c == 0xC0) {
    info.reset(record);
    return {};
  }
  auto readField = [&](const FieldInfo& f) -> Error {
    switch (f.kind) {
      case FieldKind::Int:
        return readInt(f.asInt(record));
      case FieldKind::String:
        return readString(f.asString(record));
      case FieldKind::IntList:
        return readIntList(f.asList(record));
    }
    return {};
  };
  if (int width = arrayLengthWidth(c); width >= 0) {
    uint64_t n;
    if (Error e = readCount(c, width, n)) return e;
    if (n == 0) {
      info.reset(record);
      return {};
    }
    // Array elements carry no names and are matched by position alone, so a different count would
    // leave no way to tell which field is which.
    if (n != info.fields.size()) {
      return Error::failed("msgpack: number of fields in array-encoded struct has changed");
    }
    for (const FieldInfo& f : info.fields) {
      if (Error e = readField(f)) return e;
    }
    return {};
  }
  int width = mapLengthWidth(c);
  if (width < 0) {
    return Error::failed("msgpack: unexpected code=" + hex(c) + " decoding map length");
  }
  uint64_t n;
  if (Error e = readCount(c, width, n)) return e;
  size_t hint = 0;
  for (uint64_t k = 0; k < n; ++k) {
    std::string_view key;
    // Keys are compared as views, without a copy. A bin key works like a str key, and a nil key is
    // looked up as empty text.
    if (Error e = readBytes(key)) return e;
    const FieldInfo* field = info.find(key, hint);
    // The value must be consumed even when no field matches, or the next key would be read from
    // the middle of it.
    if (Error e = field ? readField(*field) : skip()) return e;
  }
  return {};
}

Error Reader::readHeader(Header& h) {
  uint8_t c;
  if (Error e = readCode(c)) return e;
  // skip() passes the same Header for value after value, so what the last one left must be
  // cleared.
  h = Header{};
  h.code = c;
  if (c <= 0x7F || c >= 0xE0) {
    h.type = c <= 0x7F ? Header::Uint : Header::Int;
    h.i = fixint(c);
    h.u = c;
    return {};
  }
  if (int w = mapLengthWidth(c); w >= 0) {
    h.type = Header::Map;
    return readCount(c, w, h.count);
  }
  if (int w = arrayLengthWidth(c); w >= 0) {
    h.type = Header::Array;
    return readCount(c, w, h.count);
  }
  if (int w = bytesLengthWidth(c); w >= 0) {
    h.type = (c >= 0xC4 && c <= 0xC6) ? Header::Bin : Header::Str;
    if (Error e = readCount(c, w, h.count)) return e;
    return take(h.count, h.bytes);
  }
  switch (c) {
    case 0xC0:
      h.type = Header::Nil;
      return {};
    case 0xC1:
      return Error::failed("msgpack: unknown code " + hex(c));
    case 0xC2:
    case 0xC3:
      h.type = Header::Bool;
      h.u = c & 1;
      return {};
    case 0xC7:
    case 0xC8:
    case 0xC9: {  // ext 8/16/32: length, type, data
      h.type = Header::Ext;
      // 0xC7, 0xC8 and 0xC9 give length widths of 1, 2 and 4. The length does not include the type
      // byte, hence the 1 added below.
      if (Error e = readLength(1 << (c - 0xC7), h.count)) return e;
      return take(h.count + 1, h.bytes);
    }
    case 0xCA:
    case 0xCB: {
      h.type = Header::Float;
      std::string_view raw;
      if (Error e = take(c == 0xCA ? 4 : 8, raw)) return e;
      uint64_t bits = 0;
      for (char b : raw) bits = (bits << 8) | static_cast<uint8_t>(b);
      // Four bytes are first taken as a float's bit pattern and then widened; reading them as a
      // double's pattern would give another number.
      h.d = c == 0xCA ? std::bit_cast<float>(static_cast<uint32_t>(bits))
                      : std::bit_cast<double>(bits);
      return {};
    }
    default:
      break;
  }
  if (c >= 0xD4 && c <= 0xD8) {  // fixext 1 to 16: type, data
    h.type = Header::Ext;
    // 0xD4 gives 1 data byte, 0xD6 gives 4 and 0xD8 gives 16.
    h.count = uint64_t{1} << (c - 0xD4);
    return take(h.count + 1, h.bytes);
  }
  // 0xCC to 0xD3: integers of 1, 2, 4 or 8 bytes, read as readInt does.
  --pos_;
  // The code was put back because readInt reads it again itself.
  h.type = c >= 0xD0 ? Header::Int : Header::Uint;
  if (Error e = readInt(h.i)) return e;
  // Turns the bits back to unsigned, so a uint 64 above INT64_MAX has its true value in u.
  h.u = static_cast<uint64_t>(h.i);
  return {};
}

// On failure neither the offset nor bytes changes. Taking 0 bytes at the end of the input succeeds
// with an empty view.
Error Reader::take(uint64_t n, std::string_view& bytes) {
  if (Error e = need(n)) return e;
  bytes = in_.substr(pos_, n);
  pos_ += n;
  return {};
}

Error Reader::skip() {
  // Counts the values still to skip instead of recursing, so nesting depth
  // costs no stack.
  uint64_t pending = 1;
  Header h;
  while (pending > 0) {
    --pending;
    if (Error e = readHeader(h)) return e;
    // Each entry is a key and a value. For [1, [2]] pending goes 1, 0, then 2 for the outer array,
    // 1 after the 1, 0 and again 1 for the inner array, and 0 after the 2. Scalars, strings and
    // extensions add nothing, as readHeader has already consumed their bytes.
    if (h.type == Header::Map) pending += 2 * h.count;
    if (h.type == Header::Array) pending += h.count;
  }
  return {};
}

}  // namespace rpc::msgpack
