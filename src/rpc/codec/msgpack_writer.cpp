/*
 * Appends MessagePack values to the end of a caller's string. The number functions choose a form
 * by range, and appendHeader does the same for lengths and counts; both leave multi-byte forms to
 * appendCoded. An array or map header states only a count, so the caller must append exactly that
 * many elements, or key and value pairs, after it. appendRecord does so for the fields of a
 * record.
 */
#include "rpc/codec/msgpack_writer.h"

#include <bit>

namespace rpc::msgpack {
namespace {

// Writes a one-byte code followed by the low `bytes` bytes of v, big-endian.
void appendCoded(std::string& out, uint8_t code, uint64_t v, int bytes) {
  // Room for the code and the widest operand, so bytes must not exceed 8.
  char buf[9];
  buf[0] = static_cast<char>(code);
  for (int k = 0; k < bytes; ++k) {
    // Fills from the back: for 300 in two bytes, buf[2] gets 0x2C and then buf[1] gets 0x01.
    buf[bytes - k] = static_cast<char>(v >> (8 * k));
  }
  out.append(buf, static_cast<size_t>(bytes) + 1);
}

// Header of a str, array or map: the fix form when n is below fixLimit, then
// the 8 (str only), 16 and 32-bit length forms.
void appendHeader(std::string& out, uint32_t n, uint8_t fixBase, uint32_t fixLimit, int code8,
                  uint8_t code16, uint8_t code32) {
  // The limit keeps n clear of the base's marker bits: 5 with base 0xA0 gives 0xA5.
  if (n < fixLimit) {
    out.push_back(static_cast<char>(fixBase | n));
  } else if (code8 >= 0 && n < 256) {
    // Arrays and maps have no 8-bit form and pass -1, so an array of 16 goes straight to 0xDC 00
    // 10.
    appendCoded(out, static_cast<uint8_t>(code8), n, 1);
  } else if (n <= 0xFFFF) {
    appendCoded(out, code16, n, 2);
  } else {
    appendCoded(out, code32, n, 4);
  }
}

}  // namespace

void appendNil(std::string& out) {
  out.push_back(static_cast<char>(0xC0));
}

void appendBool(std::string& out, bool v) {
  out.push_back(static_cast<char>(v ? 0xC3 : 0xC2));
}

void appendUint(std::string& out, uint64_t v) {
  if (v <= 0x7F) {
    out.push_back(static_cast<char>(v));
  } else if (v <= 0xFF) {
    appendCoded(out, 0xCC, v, 1);
  } else if (v <= 0xFFFF) {
    appendCoded(out, 0xCD, v, 2);
  } else if (v <= 0xFFFFFFFF) {
    appendCoded(out, 0xCE, v, 4);
  } else {
    appendCoded(out, 0xCF, v, 8);
  }
}

void appendInt(std::string& out, int64_t v) {
  if (v >= 0) {
    appendUint(out, static_cast<uint64_t>(v));
    return;
  }
  auto bits = static_cast<uint64_t>(v);
  if (v >= -32) {
    // The low byte of the two's complement is the code itself: -1 gives 0xFF and -32 gives 0xE0.
    // From -33 on a code byte is needed: 0xD0 0xDF.
    out.push_back(static_cast<char>(bits));
  } else if (v >= INT8_MIN) {
    appendCoded(out, 0xD0, bits, 1);
  } else if (v >= INT16_MIN) {
    appendCoded(out, 0xD1, bits, 2);
  } else if (v >= INT32_MIN) {
    appendCoded(out, 0xD2, bits, 4);
  } else {
    appendCoded(out, 0xD3, bits, 8);
  }
}

void appendDouble(std::string& out, double v) {
  appendCoded(out, 0xCB, std::bit_cast<uint64_t>(v), 8);
}

void appendString(std::string& out, std::string_view s) {
  appendHeader(out, static_cast<uint32_t>(s.size()), 0xA0, 32, 0xD9, 0xDA, 0xDB);
  out.append(s);
}

void appendArrayHeader(std::string& out, uint32_t n) {
  appendHeader(out, n, 0x90, 16, -1, 0xDC, 0xDD);
}

void appendMapHeader(std::string& out, uint32_t n) {
  appendHeader(out, n, 0x80, 16, -1, 0xDE, 0xDF);
}

void appendRecord(std::string& out, const RecordInfo& info, const void* record) {
  // An upper bound for strings and lists below 4 GiB.
  reserveFor(out, info, record, {5, 5, 9, 5, 5, 9});
  appendMapHeader(out, static_cast<uint32_t>(info.fields.size()));
  for (const FieldInfo& f : info.fields) {
    appendString(out, f.name);
    switch (f.kind) {
      case FieldKind::Int:
        appendInt(out, f.asInt(record));
        break;
      case FieldKind::String:
        appendString(out, f.asString(record));
        break;
      case FieldKind::IntList: {
        const IntList& list = f.asList(record);
        // Nil keeps an absent list apart from an empty one, which is written as an array of 0
        // elements.
        if (!list) {
          appendNil(out);
          break;
        }
        appendArrayHeader(out, static_cast<uint32_t>(list->size()));
        for (int64_t v : *list) appendInt(out, v);
        break;
      }
    }
  }
}

}  // namespace rpc::msgpack
