// The record both codec fuzz targets decode into: one field of each kind,
// with names that differ only in letter case from nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace fuzz {

struct Target {
  int64_t UserId = 0;
  std::string Data;
  int64_t RetCode = 0;
  base::IntList UserIds;

  bool operator==(const Target&) const = default;
};
NF_RECORD(Target, "fuzz.Target", UserId, Data, RetCode, UserIds)

}  // namespace fuzz
