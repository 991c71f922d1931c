// Records of the user service, as this service sends them (UpdateUserInfo).
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace userservices::proto {

struct Request {
  int64_t UserId = 0;
  std::string Name;
  std::string CountryName;
  std::string Currency;
  int64_t Point = 0;
  int64_t Level = 0;
  int64_t GameId = 0;
  int64_t Score = 0;
  int64_t DecorationType = 0;
  int64_t ItemId = 0;
  int64_t TaskID = 0;
  int64_t Status = 0;
  int64_t Charm = 0;
  int64_t Exp = 0;
  base::IntList UserIds;  // absent unless set
};
NF_RECORD(Request, "proto.Request", UserId, Name, CountryName, Currency, Point, Level, GameId,
          Score, DecorationType, ItemId, TaskID, Status, Charm, Exp, UserIds)

}  // namespace userservices::proto
