/*
 * Builds compact JSON by appending to a caller's string, so text already there stays in front.
 * Records are written in one pass over their field table, while ObjectWriter emits members as its
 * calls arrive; both end in the same string and integer routines. One sequence check decides both
 * what validUtf8 accepts and which bytes appendString replaces. ObjectWriter keeps no nesting
 * depth and tells from the last character whether a comma is due, so begin and end calls must
 * balance, and other writes in between can upset the commas.
 */
#include "base/json_writer.h"

#include <charconv>

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i] (2 to 4), or 0 when the
// bytes there do not form one. Overlong forms, surrogates and code points
// above U+10FFFF are invalid.
size_t validSequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bound is tested before the byte is read, so a sequence cut off by the end counts as
  // invalid.
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so these leads
  // fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = validSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendString(std::string& out, std::string_view s, WriteOptions opt) {
  out.push_back('"');
  size_t i = 0;
  size_t plainStart = 0;
  // Bytes from plainStart up to i need no change and are still to be copied; each escape flushes
  // them first to keep the order.
  auto flush = [&] { out.append(s.data() + plainStart, i - plainStart); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* esc = nullptr;
      switch (c) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        default:
          break;
      }
      bool needU = c < 0x20 || (opt.escapeHtml && (c == '<' || c == '>' || c == '&'));
      if (esc == nullptr && !needU) {
        ++i;
        continue;
      }
      flush();
      if (esc != nullptr) {
        out.append(esc);
      } else {
        // '<' is 0x3c, so its last two digits are 3 and c.
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
      plainStart = ++i;
      continue;
    }
    size_t n = validSequence(s, i);
    if (n == 0) {
      flush();
      // Only one byte is skipped, so the bytes E2 82 41 give two replacements and then a plain A.
      out.append("\\ufffd");
      plainStart = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      plainStart = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

void appendInt(std::string& out, int64_t v) {
  // The longest value, the minimum int64_t, takes 20 characters, so the conversion can't run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendRecord(std::string& out, const RecordInfo& info, const void* record, WriteOptions opt) {
  // Strings without escapes, the usual case.
  reserveFor(out, info, record, {2, 4, 20, 2, 4, 21});
  out.push_back('{');
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    // Names are copied unescaped, so a field name must not hold characters that JSON escapes.
    out.append(f.name);
    out.append("\":");
    switch (f.kind) {
      case FieldKind::Int:
        appendInt(out, f.asInt(record));
        break;
      case FieldKind::String:
        appendString(out, f.asString(record), opt);
        break;
      case FieldKind::IntList: {
        const IntList& list = f.asList(record);
        // A list that is not set is written as null, a set but empty one as [].
        if (!list) {
          out.append("null");
          break;
        }
        out.push_back('[');
        for (size_t k = 0; k < list->size(); ++k) {
          if (k) out.push_back(',');
          appendInt(out, (*list)[k]);
        }
        out.push_back(']');
        break;
      }
    }
  }
  out.push_back('}');
}

ObjectWriter::ObjectWriter(std::string& out, WriteOptions opt) : out_(out), opt_(opt) {
  out_.push_back('{');
}

// Only an object just opened ends in '{': every member value ends otherwise.
void ObjectWriter::name(std::string_view name) {
  if (out_.back() != '{') out_.push_back(',');
  appendString(out_, name, opt_);
  out_.push_back(':');
}

void ObjectWriter::member(std::string_view name, std::string_view value) {
  this->name(name);
  appendString(out_, value, opt_);
}

void ObjectWriter::member(std::string_view name, int64_t value) {
  this->name(name);
  appendInt(out_, value);
}

void ObjectWriter::nullMember(std::string_view name) {
  this->name(name);
  out_.append("null");
}

void ObjectWriter::beginObject(std::string_view name) {
  this->name(name);
  // This brace also tells the next name() call to leave out the comma.
  out_.push_back('{');
}

void ObjectWriter::endObject() {
  out_.push_back('}');
}

}  // namespace base::json
