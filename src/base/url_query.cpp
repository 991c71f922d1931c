/*
 * Decodes and encodes percent escapes and splits query strings into pairs. readFirstValues drives
 * QueryPairs::next, which cuts the query at each '&' and decodes both halves; encodeQuery goes the
 * other way through appendEscaped. Only in a query does '+' decode to a space and a space encode
 * to '+'. A malformed pair is reported as a fault and does not end the walk.
 */
#include "base/url_query.h"

namespace base::url {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

Result<std::string> unescape(std::string_view in, Part part) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // An escape cut off by the end of input counts as invalid. For "%2F" hi is 2 and lo is 15,
      // giving 47, a slash.
      int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error::failed("invalid URL escape \"" + std::string(in.substr(i, 3)) + "\"");
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && part == Part::Query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void appendEscaped(std::string& out, std::string_view s, Part part, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up give a nibble of 0 to 15 as the index into kHex.
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && part == Part::Query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string escape(std::string_view s, Part part, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, part, keep);
  return out;
}

std::string_view faultText(PairFault fault) {
  switch (fault) {
    case PairFault::None:
      break;
    case PairFault::Semicolon:
      return "invalid semicolon separator in query";
    case PairFault::KeyEscape:
      return "invalid URL escape in query key";
    case PairFault::ValueEscape:
      return "invalid URL escape in query value";
  }
  return {};
}

bool QueryPairs::next() {
  std::string_view piece;
  // Skips empty pieces, so "a=1&&b=2" yields two pairs and "&&" none.
  while (piece.empty()) {
    if (rest_.empty()) return false;
    size_t amp = rest_.find('&');
    piece = rest_.substr(0, amp);
    rest_ = amp == std::string_view::npos ? std::string_view{} : rest_.substr(amp + 1);
  }
  if (piece.find(';') != std::string_view::npos) {
    fault_ = PairFault::Semicolon;
    // A faulty pair also returns true and leaves key_ and value_ as they were, so fault() has to
    // be checked before they are used.
    return true;
  }
  size_t eq = piece.find('=');
  std::string_view rawValue =
      eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
  Result<std::string> key = unescape(piece.substr(0, eq), Part::Query);
  // A bad key is carried over as the value's result, which skips decoding the value; the key's
  // fault is the one reported.
  Result<std::string> value = key ? unescape(rawValue, Part::Query) : key;
  if (!key) {
    fault_ = PairFault::KeyEscape;
  } else if (!value) {
    fault_ = PairFault::ValueEscape;
  } else {
    fault_ = PairFault::None;
    key_ = std::move(*key);
    value_ = std::move(*value);
  }
  return true;
}

PairFault readFirstValues(std::string_view query, FirstValues& out) {
  PairFault first = PairFault::None;
  QueryPairs pairs(query);
  while (pairs.next()) {
    if (pairs.fault() == PairFault::None) {
      // try_emplace keeps the value already stored: "a=1&a=2" leaves "1". Good pairs after a
      // faulty one are still collected.
      out.try_emplace(pairs.key(), pairs.value());
    } else if (first == PairFault::None) {
      first = pairs.fault();
    }
  }
  return first;
}

std::string encodeQuery(const FirstValues& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    // Each pair adds at least '=', so out is empty only before the first one, even when keys are
    // empty.
    if (!out.empty()) out.push_back('&');
    appendEscaped(out, key, Part::Query);
    out.push_back('=');
    appendEscaped(out, value, Part::Query);
  }
  return out;
}

}  // namespace base::url
