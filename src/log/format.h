// printf-style message formatting for log lines.
//
// Formats follow the printf verbs (%s %d %x %f ...) plus %v, which prints a
// value in its natural form: strings as they are, integers in decimal, error
// values by their text. Formatting never throws: a format that does not fit
// its arguments yields the format text followed by a note saying what is
// wrong, so the line is still written.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace nflog {

// Rewrites a printf-style format into fmt replacement-field syntax. Fails
// (kind Failed) for a verb or flag that has no equivalent.
base::Result<std::string> translatePrintf(std::string_view format);

// Applies `format` to `args`; never throws.
std::string vformatPrintf(std::string_view format, fmt::format_args args);

namespace detail {
// Error values (anything with a text() member, e.g. rpc::Error) and exceptions
// are printed by their text.
template <class T>
decltype(auto) logArg(const T& v) {
  if constexpr (requires {
                  { v.text() } -> std::convertible_to<std::string_view>;
                }) {
    if constexpr (std::is_reference_v<decltype(v.text())>) {
      return std::string_view(v.text());
    } else {
      return v.text();  // a temporary that lives until the formatting call returns
    }
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return std::string_view(v.what());
  } else {
    return (v);
  }
}
}  // namespace detail

template <class... Args>
std::string formatPrintf(std::string_view format, const Args&... args) {
  return vformatPrintf(format, fmt::make_format_args(detail::logArg(args)...));
}

}  // namespace nflog
