#include "rpc/codec/json_reader.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace rpc::json {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Error readTop(const RecordInfo& info, void* record) {
    skipSpace();
    if (atEnd()) return Error::failed("EOF");
    if (peek() == 'n') return literal("null");
    if (peek() != '{') return typeError(std::string(info.typeName));
    return readObject(info, record);
  }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  void skipSpace() {
    while (!atEnd()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Error syntaxError() const {
    if (atEnd()) return Error::failed("unexpected EOF");
    auto c = static_cast<unsigned char>(peek());
    std::string text = "json: invalid character ";
    if (c >= 0x20 && c < 0x7F) {
      text += '\'';
      text += static_cast<char>(c);
      text += '\'';
    } else {
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
      text += "0x";
      text.append(buf, r.ptr);
    }
    text += " at offset ";
    text += std::to_string(pos_);
    return Error::failed(std::move(text));
  }

  // Names the JSON value starting at the cursor, for type errors.
  Error typeError(const std::string& target) const {
    if (atEnd()) return syntaxError();
    const char* what;
    switch (peek()) {
      case '{':
        what = "object";
        break;
      case '[':
        what = "array";
        break;
      case '"':
        what = "string";
        break;
      case 't':
      case 'f':
        what = "bool";
        break;
      default:
        if (peek() != '-' && !isDigit(peek())) return syntaxError();
        what = "number";
    }
    return Error::failed(std::string("json: cannot decode ") + what + " into " + target);
  }

  Error expect(char c) {
    if (atEnd() || peek() != c) return syntaxError();
    ++pos_;
    return {};
  }

  Error literal(std::string_view word) {
    for (char c : word) {
      if (Error e = expect(c)) return e;
    }
    return {};
  }

  Error readHex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) return syntaxError();
      char c = peek();
      uint32_t d;
      if (isDigit(c)) {
        d = static_cast<uint32_t>(c - '0');
      } else if (lower(c) >= 'a' && lower(c) <= 'f') {
        d = static_cast<uint32_t>(lower(c) - 'a' + 10);
      } else {
        return syntaxError();
      }
      v = v * 16 + d;
      ++pos_;
    }
    return {};
  }

  // Reads a string at the cursor. The result points into the input when the
  // string has no escapes, else into scratch.
  Error readString(std::string_view& out, std::string& scratch) {
    if (Error e = expect('"')) return e;
    size_t start = pos_;
    while (!atEnd() && peek() != '"' && peek() != '\\' &&
           static_cast<unsigned char>(peek()) >= 0x20) {
      ++pos_;
    }
    if (!atEnd() && peek() == '"') {
      out = in_.substr(start, pos_ - start);
      ++pos_;
      return {};
    }
    scratch.assign(in_.data() + start, pos_ - start);
    for (;;) {
      if (atEnd()) return syntaxError();
      char c = peek();
      if (c == '"') {
        ++pos_;
        out = scratch;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return syntaxError();
      ++pos_;
      if (c != '\\') {
        scratch.push_back(c);
        continue;
      }
      if (atEnd()) return syntaxError();
      char esc = peek();
      ++pos_;
      switch (esc) {
        case '"':
          scratch.push_back('"');
          break;
        case '\\':
          scratch.push_back('\\');
          break;
        case '/':
          scratch.push_back('/');
          break;
        case 'b':
          scratch.push_back('\b');
          break;
        case 'f':
          scratch.push_back('\f');
          break;
        case 'n':
          scratch.push_back('\n');
          break;
        case 'r':
          scratch.push_back('\r');
          break;
        case 't':
          scratch.push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (Error e = readHex4(cp)) return e;
          if (cp >= 0xD800 && cp <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            uint32_t low;
            if (Error e = readHex4(low)) return e;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // the second escape stands on its own
            }
          }
          // A surrogate that is not part of a pair has no character.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          appendUtf8(scratch, cp);
          break;
        }
        default:
          --pos_;
          return syntaxError();
      }
    }
  }

  // Scans a number at the cursor; isInteger is false when it has a fraction
  // or an exponent.
  Error scanNumber(std::string_view& text, bool& isInteger) {
    size_t start = pos_;
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd()) return syntaxError();
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      while (!atEnd() && isDigit(peek())) ++pos_;
    } else {
      return syntaxError();
    }
    isInteger = true;
    if (!atEnd() && peek() == '.') {
      isInteger = false;
      ++pos_;
      if (atEnd() || !isDigit(peek())) return syntaxError();
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      isInteger = false;
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd() || !isDigit(peek())) return syntaxError();
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    text = in_.substr(start, pos_ - start);
    return {};
  }

  // Reads an integer; null leaves v as it was.
  Error readInt(int64_t& v, std::string_view field) {
    if (atEnd()) return syntaxError();
    if (peek() == 'n') return literal("null");
    if (peek() != '-' && !isDigit(peek())) {
      return typeError("int64 field " + std::string(field));
    }
    std::string_view text;
    bool isInteger;
    if (Error e = scanNumber(text, isInteger)) return e;
    if (isInteger) {
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) return {};
      return Error::failed("json: number " + std::string(text) + " overflows int64 field " +
                           std::string(field));
    }
    return Error::failed("json: cannot decode number " + std::string(text) + " into int64 field " +
                         std::string(field));
  }

  Error readStringField(std::string& s, std::string_view field) {
    if (atEnd()) return syntaxError();
    if (peek() == 'n') return literal("null");
    if (peek() != '"') return typeError("string field " + std::string(field));
    std::string_view text;
    if (Error e = readString(text, scratch_)) return e;
    s.assign(text);
    return {};
  }

  Error readList(IntList& list, std::string_view field) {
    if (atEnd()) return syntaxError();
    if (peek() == 'n') {
      list.reset();
      return literal("null");
    }
    if (peek() != '[') return typeError("int64 list field " + std::string(field));
    ++pos_;
    std::vector<int64_t>& out = list.emplace();
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      int64_t v = 0;
      if (Error e = readInt(v, field)) return e;
      out.push_back(v);
      skipSpace();
      if (!atEnd() && peek() == ',') {
        ++pos_;
        continue;
      }
      return expect(']');
    }
  }

  const FieldInfo* findField(const RecordInfo& info, std::string_view key, size_t& hint) const {
    if (const FieldInfo* f = info.find(key, hint)) return f;
    for (const FieldInfo& f : info.fields) {
      if (equalsIgnoringCase(f.name, key)) return &f;
    }
    return nullptr;
  }

  Error readObject(const RecordInfo& info, void* record) {
    ++pos_;  // '{'
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return {};
    }
    std::string keyScratch;
    size_t hint = 0;
    for (;;) {
      skipSpace();
      std::string_view key;
      if (Error e = readString(key, keyScratch)) return e;
      skipSpace();
      if (Error e = expect(':')) return e;
      skipSpace();
      const FieldInfo* f = findField(info, key, hint);
      Error e;
      if (f == nullptr) {
        e = skipValue(1);
      } else {
        switch (f->kind) {
          case FieldKind::Int:
            e = readInt(f->asInt(record), f->name);
            break;
          case FieldKind::String:
            e = readStringField(f->asString(record), f->name);
            break;
          case FieldKind::IntList:
            e = readList(f->asList(record), f->name);
            break;
        }
      }
      if (e) return e;
      skipSpace();
      if (!atEnd() && peek() == ',') {
        ++pos_;
        continue;
      }
      return expect('}');
    }
  }

  // Checks and passes over one value; depth counts the containers around it.
  Error skipValue(int depth) {
    if (atEnd()) return syntaxError();
    char c = peek();
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return Error::failed("json: nesting too deep");
      ++pos_;
      char close = c == '{' ? '}' : ']';
      skipSpace();
      if (!atEnd() && peek() == close) {
        ++pos_;
        return {};
      }
      for (;;) {
        skipSpace();
        if (c == '{') {
          std::string_view key;
          if (Error e = readString(key, scratch_)) return e;
          skipSpace();
          if (Error e = expect(':')) return e;
          skipSpace();
        }
        if (Error e = skipValue(depth + 1)) return e;
        skipSpace();
        if (!atEnd() && peek() == ',') {
          ++pos_;
          continue;
        }
        return expect(close);
      }
    }
    if (c == '"') {
      std::string_view s;
      return readString(s, scratch_);
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    std::string_view num;
    bool isInteger;
    return scanNumber(num, isInteger);
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string scratch_;
};

}  // namespace

Error readRecord(std::string_view in, const RecordInfo& info, void* record) {
  return Parser(in).readTop(info, record);
}

}  // namespace rpc::json
