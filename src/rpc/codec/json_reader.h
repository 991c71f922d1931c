// JSON reader for records.
//
// Reads the first JSON value of the input; anything after it is ignored
// (unless ReadOptions says the input is one whole document). The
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

// A value of another JSON type than its field's, for a reader that words
// such errors its own way.
struct Mismatch {
  std::string_view found;   // "object", "array", "string", "bool" or "number"
  std::string_view number;  // the number as written, when found is "number"
  const FieldInfo* field;   // null: the value is the record itself
};

struct ReadOptions {
  // The input is one whole document: only blanks may follow the value, and
  // a syntax error anywhere in it is reported before any mismatch (the first
  // mismatch, once the whole document has been read). Syntax errors then
  // begin with syntaxPrefix.
  bool wholeDocument = false;
  std::string_view syntaxPrefix;
  // Words a mismatch; null keeps the texts above.
  Error (*mismatch)(const Mismatch&) = nullptr;
};

Error readRecord(std::string_view in, const RecordInfo& info, void* record,
                 const ReadOptions& options = {});

template <Record R>
Error readRecord(std::string_view in, R& r, const ReadOptions& options = {}) {
  return readRecord(in, recordInfo<R>(), &r, options);
}

}  // namespace rpc::json
