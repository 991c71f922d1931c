// What a subscriber name may be. A name becomes a registry path, an RPC
// service path and a log line, so only what a registry service name may
// safely hold gets in: letters, digits, '-', '_' and '.', starting with a
// letter or a digit, no "..", 1 to kMaxSubscriberName bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace notification::handler {

inline constexpr size_t kMaxSubscriberName = 256;

// No error for a valid name; otherwise an error of kind Failed that says
// what is wrong (without repeating the name).
base::Error checkSubscriberName(std::string_view name);

// `text` for a log line: printable ASCII as it is, every other byte as \xNN,
// cut after `limit` bytes with "..." added.
std::string loggable(std::string_view text, size_t limit = 300);

}  // namespace notification::handler
