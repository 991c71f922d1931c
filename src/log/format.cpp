/*
 * Turns printf-style log formats into fmt syntax and formats them. translatePrintf copies plain
 * text, has each conversion parsed by base::parsePrintfConversion and lets appendField write the
 * matching replacement field; vformatPrintf runs the result through fmt. A bad format or an
 * argument that does not fit ends up as a note behind the raw format instead of an exception.
 */
#include "log/format.h"

#include "base/printf_conversion.h"

namespace nflog {

namespace {

using Conversion = base::PrintfConversion;

// Spec parts are added in the order fmt requires: alignment, sign, '#', '0', width, precision,
// type. "%-8s" becomes "{:<8}", "%05d" becomes "{:05d}" and a bare "%v" becomes "{}". For an
// unknown verb, out is left as it was.
bool appendField(const Conversion& c, std::string& out, std::string& error) {
  std::string type;
  bool numeric = true;
  switch (c.verb) {
    case 'v':
    case 's':
      numeric = false;
      break;
    case 'd':
    case 'i':
      type = "d";
      break;
    case 'x':
    case 'X':
    case 'o':
    case 'b':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'c':
      type = std::string(1, c.verb);
      numeric = c.verb != 'c';
      break;
    case 't':
      numeric = false;
      break;
    default:
      error = fmt::format("unknown verb %{}", c.verb);
      return false;
  }
  std::string fmtSpec;
  if (c.left) {
    fmtSpec += '<';
  } else if (!numeric && !c.width.empty()) {
    fmtSpec += '>';  // printf pads every value on the left by default
  }
  if (numeric) {
    if (c.plus) {
      fmtSpec += '+';
    } else if (c.space) {
      fmtSpec += ' ';
    }
    if (c.alt) fmtSpec += '#';
    if (c.zero && !c.left) fmtSpec += '0';
  }
  fmtSpec += c.width;
  if (!c.precision.empty()) {
    fmtSpec += '.';
    fmtSpec += c.precision;
  }
  fmtSpec += type;
  out += '{';
  if (!fmtSpec.empty()) out += ":" + fmtSpec;
  out += '}';
  return true;
}

}  // namespace

base::Result<std::string> translatePrintf(std::string_view f) {
  std::string out;
  std::string error;
  out.reserve(f.size() + 8);
  for (size_t i = 0; i < f.size(); ++i) {
    char ch = f[i];
    if (ch == '{' || ch == '}') {
      // fmt reads a single brace as the start or end of a field; doubled, it prints as itself.
      out.append(2, ch);
      continue;
    }
    if (ch != '%') {
      out += ch;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Conversion c;
    size_t verbAt = base::parsePrintfConversion(f, i + 1, c);
    if (verbAt == std::string_view::npos) return base::Error::failed("format ends inside a verb");
    if (!appendField(c, out, error)) return base::Error::failed(std::move(error));
    // The loop's ++i then steps past the verb.
    i = verbAt;
  }
  return out;
}

std::string vformatPrintf(std::string_view format, fmt::format_args args) {
  base::Result<std::string> translated = translatePrintf(format);
  std::string error = translated.error().text();
  if (translated) {
    // fmt throws when an argument is missing or its type does not fit the spec.
    try {
      return fmt::vformat(*translated, args);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  return fmt::format("{} [bad log format: {}]", format, error);
}

}  // namespace nflog
