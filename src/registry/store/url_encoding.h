// Text conventions of the registry's HTTP API: how keys go into URL paths,
// how query strings are built and how durations are written.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/url_query.h"

namespace registry {

// Query parameters, kept in ascending name order, which is the order they
// are written in (base::url::encodeQuery; a parameter without value reads
// "name=").
using Query = base::url::FirstValues;

// Percent-encodes a key for a URL path. Bytes a path allows as they are
// (letters, digits, "-_.~" and "$&+,/:;=@") stay unchanged.
std::string escapePath(std::string_view key);

// A wait written as whole milliseconds with the unit: "15000ms". A positive
// duration under one millisecond counts as one, since "0ms" would ask for the
// registry's default wait.
std::string formatWait(std::chrono::nanoseconds d);

// A duration in the registry's duration syntax as it prints it: "10s",
// "1m30s", "1.5s", "500ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace registry
