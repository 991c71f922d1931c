// Durations in the text form that Consul's HTTP API uses ("15s", "1m30s",
// "15000ms", "1.5h"): parsing with the same rules and error texts, and
// printing in the same canonical form, so that values echo back unchanged in
// meaning and clients that re-parse them agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devreg {

// One second in the nanoseconds durations are held in.
inline constexpr int64_t kSecond = 1'000'000'000;

// Parses a signed duration into nanoseconds. On failure returns nullopt and,
// when error is given, stores the error text ("time: invalid duration \"x\"").
std::optional<int64_t> parseGoDuration(std::string_view s, std::string* error = nullptr);

// Canonical text of a duration: "0s", "1.5s", "1m30s", "250ms", "1h0m0s".
std::string formatGoDuration(int64_t ns);

}  // namespace devreg
