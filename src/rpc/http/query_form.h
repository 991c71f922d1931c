// URL query form ("a=1&b=x+y") as the HTTP doors carry metadata in it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "rpc/protocol/message.h"

namespace rpc::http {

// Reads pairs separated by "&", each split at its first "=" and
// percent-decoded with "+" as a blank. Every pair that reads cleanly is put
// into `out` (the first value of a key wins); a pair holding a semicolon or
// a bad escape is skipped and the first such failure is returned.
Error parseQuery(std::string_view query, protocol::Metadata& out);

}  // namespace rpc::http
