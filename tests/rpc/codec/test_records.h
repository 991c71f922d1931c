// Records shaped like the ones the services exchange, for codec tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace codec_test {

struct Request {
  std::string Name;
  int64_t UserId = 0;
};
// The fields are listed in the order they are declared, which the tests expect both for map
// entries and for positions in the array form.
NF_RECORD(Request, "proto.Request", Name, UserId)

struct Response {
  std::string Data;
  int64_t RetCode = 0;
};
NF_RECORD(Response, "proto.Response", Data, RetCode)

struct SubRequest {
  int64_t UserId = 0;
  std::string Data;
};
NF_RECORD(SubRequest, "subscriber.Request", UserId, Data)

struct UserRequest {
  // Fifteen fields are the most a one-byte map header can count, so a sixteenth would change the
  // first byte that the writer test expects.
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
  // May be absent, which is written as nil and differs from an empty list.
  base::IntList UserIds;
};
NF_RECORD(UserRequest, "userservices.Request", UserId, Name, CountryName, Currency, Point, Level,
          GameId, Score, DecorationType, ItemId, TaskID, Status, Charm, Exp, UserIds)

// One field of each kind.
struct Mixed {
  int64_t Id = 0;
  std::string Data;
  base::IntList UserIds;

  // Compares the list's presence as well as its elements, so absent and empty lists are unequal.
  bool operator==(const Mixed&) const = default;
};
NF_RECORD(Mixed, "test.Mixed", Id, Data, UserIds)

}  // namespace codec_test
