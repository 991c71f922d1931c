// The cursor under both JSON readers (record payloads and JSON-RPC requests):
// tokens, strings with their escapes, numbers, the skipping of values and
// the syntax-error texts. What a reader does with the members it finds, and
// how it words a type mismatch, stays with that reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/error.h"

namespace rpc::json {

// How deep unknown members may nest before a reader gives up.
inline constexpr int kMaxDepth = 1000;

// The readers' replies differ only in these texts.
struct ScanTexts {
  // Whether a syntax error names the offset of the character it stops at.
  bool withOffset = true;
  std::string_view tooDeep = "json: nesting too deep";
};

class Scanner {
 public:
  explicit Scanner(std::string_view in, ScanTexts texts = {}) : in_(in), texts_(texts) {}

  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }
  size_t pos() const { return pos_; }
  std::string_view input() const { return in_; }

  void skipSpace() {
    while (!atEnd()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  // "json: invalid character ..." for the character at the cursor, or
  // "unexpected EOF" at the end.
  Error syntaxError() const;
  Error expect(char c) {
    if (atEnd() || peek() != c) return syntaxError();
    ++pos_;
    return {};
  }
  Error literal(std::string_view word);

  // Whether a number starts at the cursor.
  bool atNumber() const { return !atEnd() && (peek() == '-' || (peek() >= '0' && peek() <= '9')); }

  // The JSON kind of the value starting at the cursor ("object", "array",
  // "string", "bool", "number"); empty when no value starts there.
  std::string_view kindAt() const;

  // Reads a string at the cursor. The result points into the input when the
  // string has no escapes, else into `scratch`.
  Error readString(std::string_view& out, std::string& scratch) {
    // Most strings have no escapes: they are read in place.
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
    return readEscapedString(start, out, scratch);
  }
  // Scans a number at the cursor; isInteger is false when it has a fraction
  // or an exponent.
  Error scanNumber(std::string_view& text, bool& isInteger);
  // Checks and passes over one value; depth counts the containers around it.
  Error skipValue(int depth);

  // With the cursor on "{": calls onMember(key) with the cursor on each
  // member's value, which onMember must consume, then passes the "}".
  template <class OnMember>
  Error readObject(OnMember&& onMember) {
    // Each level has its own buffer: a member's value may hold objects too.
    std::string keyScratch;
    return readItems('}', [&]() -> Error {
      std::string_view key;
      if (Error e = readString(key, keyScratch)) return e;
      skipSpace();
      if (Error e = expect(':')) return e;
      skipSpace();
      return onMember(key);
    });
  }

  // With the cursor on "[": calls onElement() with the cursor on each
  // element, which onElement must consume, then passes the "]".
  template <class OnElement>
  Error readArray(OnElement&& onElement) {
    return readItems(']', onElement);
  }

 private:
  template <class OnItem>
  Error readItems(char close, OnItem&& onItem) {
    ++pos_;  // the opening bracket
    skipSpace();
    if (!atEnd() && peek() == close) {
      ++pos_;
      return {};
    }
    for (;;) {
      skipSpace();
      if (Error e = onItem()) return e;
      skipSpace();
      if (!atEnd() && peek() == ',') {
        ++pos_;
        continue;
      }
      return expect(close);
    }
  }

  Error readHex4(uint32_t& v);
  // The rest of a string from `start`, where the cursor stopped at an
  // escape, a control character or the end.
  Error readEscapedString(size_t start, std::string_view& out, std::string& scratch);

  std::string_view in_;
  ScanTexts texts_;
  size_t pos_ = 0;
  std::string scratch_;
};

}  // namespace rpc::json
