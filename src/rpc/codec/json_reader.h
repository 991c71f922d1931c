// JSON reader for records.
//
// Reads the first JSON value of the input; anything after it is ignored. The
// value must be an object (members matched to fields by exact name first,
// then ignoring ASCII letter case; unknown members skipped) or null (record
// left as it is). Integer fields take integers within int64 only; strings
// have their escapes resolved and their other bytes kept as they are; null
// leaves a field as it was, except that it makes an integer list absent.
// An empty input fails with "EOF", input cut short with "unexpected EOF".
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/record.h"
#include "rpc/codec/json_scanner.h"  // kMaxDepth

namespace rpc::json {

Error readRecord(std::string_view in, const RecordInfo& info, void* record);

template <Record R>
Error readRecord(std::string_view in, R& r) {
  return readRecord(in, recordInfo<R>(), &r);
}

}  // namespace rpc::json
