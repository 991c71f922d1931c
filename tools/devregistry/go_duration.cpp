/*
 * Converts between duration text and signed 64-bit nanoseconds. Parsing strips a sign, then adds
 * up number and unit pairs as an unsigned magnitude, checking the range along the way, and applies
 * the sign last. Formatting works from the right, putting the unit down first and inserting
 * smaller parts before larger ones in front of it.
 */
#include "go_duration.h"

#include <array>
#include <limits>
#include <utility>

namespace devreg {
namespace {

// 2^63, the magnitude of the lowest int64_t. It is one more than the highest positive value, so
// positive totals get a stricter check at the end.
constexpr uint64_t kMaxNeg = uint64_t{1} << 63;

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out += '"';
  return out;
}

std::optional<uint64_t> unitNanos(std::string_view u) {
  static const std::array<std::pair<std::string_view, uint64_t>, 8> kUnits{{
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  }};
  for (const auto& [name, n] : kUnits) {
    if (name == u) return n;
  }
  return std::nullopt;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<int64_t> parseGoDuration(std::string_view s, std::string* error) {
  const std::string_view orig = s;
  auto fail = [&](std::string text) -> std::optional<int64_t> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  auto invalid = [&] { return fail("time: invalid duration " + quoted(orig)); };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return 0;
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so that v * 10 plus a digit still fits in 64 unsigned bits.
      if (v > kMaxNeg / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxNeg) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part: digits past the precision of a double are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Surplus digits are still consumed, so that the unit is found right after them.
        if (overflow) continue;
        if (frac > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    // The unit runs up to the next digit or point, so "1m30s" splits into "1m" and "30s".
    if (u == 0) return fail("time: missing unit in duration " + quoted(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    auto unit = unitNanos(unitText);
    if (!unit) {
      return fail("time: unknown unit " + quoted(unitText) + " in duration " + quoted(orig));
    }
    if (v > kMaxNeg / *unit) return invalid();
    v *= *unit;
    if (frac > 0) {
      // For "1.5h", v is 3600000000000 by now, frac is 5 and scale 10, which adds 1800000000000.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kMaxNeg) return invalid();
    }
    total += v;
    if (total > kMaxNeg) return invalid();
  }
  // Negating total - 1 and then subtracting 1 reaches the lowest int64_t without overflow. For
  // "-0s" the unsigned wrap becomes -1, and the result is 0.
  if (neg) return -static_cast<int64_t>(total - 1) - 1;
  if (total > kMaxNeg - 1) return invalid();
  return static_cast<int64_t>(total);
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare '.')
// left out, returning the integer part.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Turns true at the first non-zero digit from the right: 1500 with prec 3 leaves ".5" in front
    // of the unit and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) {
  out.insert(0, std::to_string(v));
}

}  // namespace

std::string formatGoDuration(int64_t ns) {
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Adding 1 before negating keeps the lowest int64_t in range; the 1 is given back as unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = "\xC2\xB5s";
      prependInt(out, prependFraction(out, u, 3));
    } else {
      out = "ms";
      prependInt(out, prependFraction(out, u, 6));
    }
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    // For 90s this writes "30s", then u is 1 and the minutes make it "1m30s". Zero parts below the
    // largest unit stay, so an hour reads "1h0m0s".
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace devreg
