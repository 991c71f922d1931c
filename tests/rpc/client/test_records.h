// Records the client tests send and receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/record.h"
#include "rpc/client/plugin.h"

namespace rpc::client::testing {

struct Args {
  int64_t A = 0;
  std::string Text;
};
NF_RECORD(Args, "test.Args", A, Text)

struct Answer {
  int64_t Sum = 0;
};
NF_RECORD(Answer, "test.Answer", Sum)

// Counts the connection-closed hooks that ran.
struct CountingPlugin : ClientPlugin {
  std::atomic<int> closes{0};
  Error clientConnectionClose(ServerConnection&) override {
    ++closes;
    return {};
  }
};

}  // namespace rpc::client::testing
