// Go-style message formatting for the transport console.
//
// Formats use printf verbs with Go's meaning: %v prints any value in its
// natural form, %s and %d likewise accept any value, and flags, width and
// precision follow printf. Formatting never throws and never reads past the
// arguments: a missing argument prints "%!v(MISSING)", a surplus one is
// appended as "%!(EXTRA value)", as Go does.
#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base::console {

// Formats the arguments of `args` (there are `count` of them) into `format`.
std::string vformatGo(std::string_view format, fmt::format_args args, size_t count);

// Go's plain print: operands written one after the other, with a blank
// between two operands when neither is a string.
std::string vprintGo(fmt::format_args args, const bool* isString, size_t count);

template <class... Args>
std::string formatGo(std::string_view format, const Args&... args) {
  return vformatGo(format, fmt::make_format_args(args...), sizeof...(Args));
}

template <class... Args>
std::string printGo(const Args&... args) {
  constexpr bool isString[sizeof...(Args) + 1] = {
      std::is_convertible_v<const Args&, std::string_view>..., false};
  return vprintGo(fmt::make_format_args(args...), isString, sizeof...(Args));
}

}  // namespace base::console

// An error value prints as its text; no error prints as "<nil>".
template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : "<nil>", ctx);
  }
};

// The transport's code names this as rpc::console:: from before it moved to base.
namespace rpc::console {
using namespace ::base::console;  // NOLINT(google-build-using-namespace)
}  // namespace rpc::console
