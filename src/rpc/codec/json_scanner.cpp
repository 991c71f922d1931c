/*
 * Implements the longer operations of a cursor over JSON text: error texts, literals, escaped
 * strings, numbers and the checking of values that are passed over. A successful read leaves pos_
 * just past what it consumed, and a syntax error is raised with the cursor on the offending
 * character, so syntaxError() needs nothing but the cursor. Because peek() has no bounds check,
 * atEnd() is tested before it. skipValue recurses through readObject and readArray, carrying a
 * depth that limits the recursion.
 */
#include "rpc/codec/json_scanner.h"

#include <charconv>

namespace rpc::json {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Writes one to four bytes: a lead byte holding the top bits, then six bits per following byte.
// U+00E9 becomes C3 A9 and U+1F600 becomes F0 9F 98 80. The caller replaces lone surrogates
// beforehand.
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

// The byte an escape other than \u stands for; 0 for none.
char escaped(char esc) {
  switch (esc) {
    case '"':
    case '\\':
    case '/':
      return esc;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace

Error Scanner::syntaxError() const {
  if (atEnd()) return Error::failed("unexpected EOF");
  // Unsigned, so that a byte of 0x80 or more does not turn negative and fail the range test
  // wrongly. Such bytes and control characters are shown in hex without padding: a newline gives
  // 0xa.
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
  if (texts_.withOffset) {
    text += " at offset ";
    text += std::to_string(pos_);
  }
  return Error::failed(std::move(text));
}

Error Scanner::literal(std::string_view word) {
  for (char c : word) {
    if (Error e = expect(c)) return e;
  }
  return {};
}

// Judges by the first character alone, so "tru" counts as a bool here. A null gives an empty
// result, so callers must test for it themselves.
std::string_view Scanner::kindAt() const {
  if (atEnd()) return {};
  switch (peek()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return peek() == '-' || isDigit(peek()) ? "number" : "";
  }
}

Error Scanner::readHex4(uint32_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    if (atEnd()) return syntaxError();
    char c = asciiLower(peek());
    uint32_t d;
    if (isDigit(c)) {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return syntaxError();
    }
    // Each digit shifts the earlier ones up by four bits: 00e9 goes through 0, 0, 14 and ends at
    // 14 * 16 + 9 = 233.
    v = v * 16 + d;
    ++pos_;
  }
  return {};
}

Error Scanner::readEscapedString(size_t start, std::string_view& out, std::string& scratch) {
  // Copies the part that readString already passed, from start up to the cursor; the loop then
  // adds the rest with its escapes resolved.
  scratch.assign(in_.data() + start, pos_ - start);
  for (;;) {
    if (atEnd()) return syntaxError();
    char c = peek();
    if (c == '"') {
      ++pos_;
      // The result points into scratch, so it holds only until the caller changes that buffer.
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
    if (char plain = escaped(esc)) {
      ++pos_;
      scratch.push_back(plain);
      continue;
    }
    if (esc != 'u') return syntaxError();
    ++pos_;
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
  }
}

Error Scanner::scanNumber(std::string_view& text, bool& isInteger) {
  size_t start = pos_;
  if (!atEnd() && peek() == '-') ++pos_;
  if (atEnd()) return syntaxError();
  // A leading zero ends the integer part. In 012 the scan stops after the 0 and succeeds; the
  // caller then fails on the 1, where it expects a comma or a closing bracket.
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

Error Scanner::skipValue(int depth) {
  if (atEnd()) return syntaxError();
  char c = peek();
  if (c == '{' || c == '[') {
    // Tested before descending, so a container with 999 around it is still read and one with 1000
    // around it is refused. Scalars are not limited.
    if (depth >= kMaxDepth) return Error::failed(std::string(texts_.tooDeep));
    if (c == '[') return readArray([&] { return skipValue(depth + 1); });
    return readObject([&](std::string_view) { return skipValue(depth + 1); });
  }
  if (c == '"') {
    std::string_view s;
    // The text is thrown away, but reading it checks the escapes. Nested values can share
    // scratch_, since object keys have a buffer per level.
    return readString(s, scratch_);
  }
  if (c == 't') return literal("true");
  if (c == 'f') return literal("false");
  if (c == 'n') return literal("null");
  // Whatever is left must be a number; for any other character scanNumber returns the syntax
  // error.
  std::string_view num;
  bool isInteger;
  return scanNumber(num, isInteger);
}

}  // namespace rpc::json
