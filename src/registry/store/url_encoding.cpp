#include "registry/store/url_encoding.h"

#include <cstdint>
#include <string_view>

namespace registry {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Writes v as digits, leaving out trailing zeros of the fraction; `prec` is
// the number of fraction digits v carries.
void appendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t whole = v;
  std::string frac;
  for (int i = 0; i < prec; ++i) {
    frac.insert(frac.begin(), static_cast<char>('0' + whole % 10));
    whole /= 10;
  }
  out += std::to_string(whole);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
}

}  // namespace

std::string escapePath(std::string_view key) {
  static constexpr std::string_view kPathSafe = "$&+,/:;=@";
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    if (isUnreserved(c) || kPathSafe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += escapeQueryComponent(name);
    out.push_back('=');
    out += escapeQueryComponent(value);
  }
  return out;
}

std::string formatWait(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms == 0 && d.count() > 0) ms = 1;
  return std::to_string(ms) + "ms";
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  if (n < 0) out.push_back('-');
  // The magnitude as unsigned, so that the most negative value is safe.
  uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    // Below one second the largest unit that keeps a whole part is used.
    if (u < 1'000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      appendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secondsPart = u % 60'000'000'000;
  uint64_t minutes = u / 60'000'000'000;
  uint64_t hours = minutes / 60;
  minutes %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendFraction(out, secondsPart, 9);
  out += "s";
  return out;
}

}  // namespace registry
