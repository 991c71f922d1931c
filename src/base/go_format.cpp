/*
 * Renders Go-style formats and plain prints through fmt. The format loop copies literal text, has
 * each conversion parsed into flags, width, precision and verb, and rebuilds those as an fmt
 * replacement field. Both entry points pass one argument at a time to a shared helper that catches
 * what fmt throws, so a spec the value rejects changes the output instead of failing the call.
 */
#include "base/go_format.h"

#include <exception>

#include "base/printf_conversion.h"

namespace base::console {
namespace {

// Formats argument `index` with the replacement field `{index:spec}`, falling
// back to the default form when the value's type rejects the spec.
void appendArg(std::string& out, fmt::format_args args, size_t index, std::string_view spec) {
  // Index 1 with spec ">5" gives the field "{1:>5}"; an empty spec drops the colon too.
  std::string field = fmt::format("{{{}{}{}}}", index, spec.empty() ? "" : ":", spec);
  try {
    out += fmt::vformat(field, args);
    return;
  } catch (const std::exception&) {
  }
  try {
    out += fmt::vformat(fmt::format("{{{}}}", index), args);
  } catch (const std::exception&) {
    out += "%!(BADARG)";
  }
}

// The fmt presentation type for a printf verb; 0 means the default form,
// -1 an unknown verb.
int presentation(char verb) {
  switch (verb) {
    case 'v':
    case 's':
      return 0;
    case 'q':
      return '?';
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
    case 'c':
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
    case 'p':
      return verb;
    case 'F':
      return 'f';
    default:
      return -1;
  }
}

}  // namespace

std::string vformatGo(std::string_view format, fmt::format_args args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    base::PrintfConversion conv;
    size_t verbAt = base::parsePrintfConversion(format, i, conv);
    if (verbAt == std::string_view::npos) {
      out += "%!(NOVERB)";
      break;
    }
    const bool left = conv.left, zero = conv.zero, plus = conv.plus, space = conv.space,
               alt = conv.alt;
    const std::string_view width = conv.width, precision = conv.precision;
    i = verbAt;
    char verb = format[i++];
    if (next >= count) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    int type = presentation(verb);
    if (type < 0) {
      // An unknown verb still uses up its argument, so later verbs keep theirs.
      out += fmt::format("%!{}(", verb);
      appendArg(out, args, next++, "");
      out += ')';
      continue;
    }
    // fmt takes the parts only in this order: alignment, sign, #, 0, width, precision, type.
    // "%+08.2f" becomes "+08.2f".
    std::string spec;
    if (left) {
      spec += '<';
    } else if (!width.empty() && type == 0 && !zero) {
      // Go pads every value on the left unless told otherwise; fmt would
      // left-align strings.
      spec += '>';
    }
    if (plus) {
      spec += '+';
    } else if (space) {
      spec += ' ';
    }
    if (alt) spec += '#';
    if (zero && !left) spec += '0';
    spec += width;
    if (!precision.empty()) {
      spec += '.';
      spec += precision;
    }
    if (type > 0) spec += static_cast<char>(type);
    appendArg(out, args, next++, spec);
  }
  // Also reached after a format that ends before its verb, so the arguments it left unused are
  // still shown.
  for (; next < count; ++next) {
    out += "%!(EXTRA ";
    appendArg(out, args, next, "");
    out += ')';
  }
  return out;
}

std::string vprintGo(fmt::format_args args, const bool* isString, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // The operands 1, 2, "a", 3 print as "1 2a3".
    if (i > 0 && !isString[i - 1] && !isString[i]) out += ' ';
    appendArg(out, args, i, "");
  }
  return out;
}

}  // namespace base::console
