// Records of the push to a subscriber's OnNotification method.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace subscribe_client {

struct Request {
  int64_t UserId = 0;
  std::string Data;
};
NF_RECORD(Request, "client.Request", UserId, Data)

// The subscriber's answer; its content is not looked at.
struct Reply {
  std::string Data;
  int64_t RetCode = 0;
};
NF_RECORD(Reply, "client.Reply", Data, RetCode)

}  // namespace subscribe_client
