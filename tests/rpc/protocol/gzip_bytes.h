// Compressed payloads for protocol tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "rpc/protocol/gzip.h"

namespace rpc::protocol::testing {

inline std::string gzipped(std::string_view s) {
  std::string out;
  EXPECT_TRUE(gzipCompress(s, out));
  return out;
}

}  // namespace rpc::protocol::testing
