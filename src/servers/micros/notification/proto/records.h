// Records of the notification service: what callers send and receive, and
// the notification pushed to subscribers. Field names are the wire keys.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace notification::proto {

struct Request {
  std::string Name;
  int64_t UserId = 0;
};
NF_RECORD(Request, "proto.Request", Name, UserId)

struct Request_AddNotification {
  int64_t UserId = 0;
  int64_t NotificationId = 0;
  std::string Data;
};
NF_RECORD(Request_AddNotification, "proto.Request_AddNotification", UserId, NotificationId, Data)

struct Response {
  std::string Data;
  int64_t RetCode = 0;
};
NF_RECORD(Response, "proto.Response", Data, RetCode)

// Pushed to subscribers as JSON text.
struct Notification {
  int64_t Id = 0;
  std::string Data;
};
NF_RECORD(Notification, "proto.Notification", Id, Data)

}  // namespace notification::proto
