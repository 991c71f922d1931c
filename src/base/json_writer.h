// The JSON text writer shared by every producer of wire JSON.
//
// Output has no blanks or line breaks. Strings escape ", \, \n, \r, \t, other
// bytes below 0x20 as \u00xx (lower-case hex), U+2028/U+2029 as \u2028/\u2029
// and every byte that is not part of valid UTF-8 as \ufffd. With escapeHtml
// the characters <, > and & are written as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.h"

namespace base::json {

struct WriteOptions {
  bool escapeHtml = true;
};

void appendString(std::string& out, std::string_view s, WriteOptions opt = {});

// True when every byte of `s` belongs to a valid UTF-8 sequence (the same
// rule by which appendString replaces bytes with \ufffd).
bool validUtf8(std::string_view s);
void appendInt(std::string& out, int64_t v);
// Writes the record as an object, members in declaration order.
void appendRecord(std::string& out, const RecordInfo& info, const void* record,
                  WriteOptions opt = {});

template <Record R>
std::string writeRecord(const R& r, WriteOptions opt = {}) {
  std::string out;
  appendRecord(out, recordInfo<R>(), &r, opt);
  return out;
}

// Writes an object member by member, for bodies that a record cannot
// describe: members that are left out when empty, nested objects, null.
// Strings are escaped as appendString does.
//
//   std::string out;
//   base::json::ObjectWriter w(out);
//   w.member("Port", 6123);
//   w.beginObject("Check");
//   w.member("Interval", "5s");
//   w.endObject();
//   w.nullMember("Checks");
//   w.endObject();  // {"Port":6123,"Check":{"Interval":"5s"},"Checks":null}
class ObjectWriter {
 public:
  // Opens the outer object.
  explicit ObjectWriter(std::string& out, WriteOptions opt = {});

  void member(std::string_view name, std::string_view value);
  void member(std::string_view name, int64_t value);
  void nullMember(std::string_view name);
  // Opens an object as the value of member name.
  void beginObject(std::string_view name);
  // Closes the innermost open object, the outer one last.
  void endObject();

 private:
  void name(std::string_view name);

  std::string& out_;
  WriteOptions opt_;
};

}  // namespace base::json

// The transport's code names this as rpc::json:: from before it moved to base.
namespace rpc::json {
using namespace ::base::json;  // NOLINT(google-build-using-namespace)
}  // namespace rpc::json
