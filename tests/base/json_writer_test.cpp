/*
 * Checks JSON output at three levels: the escaping of single strings, whole records described by
 * NF_RECORD, and objects built step by step with ObjectWriter. Strings and objects are appended to
 * a string the caller owns, while writeRecord returns a new one.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace {

struct Sample {
  int64_t Id = 0;
  std::string Data;
  // Optional: without a value it is written as null, with an empty vector as [].
  base::IntList UserIds;
};
NF_RECORD(Sample, "test.Sample", Id, Data, UserIds)

struct StringCase {
  const char* name;
  std::string in;
  std::string html;   // escapeHtml on
  std::string plain;  // escapeHtml off
};

TEST(JsonWriter, StringEscapes) {
  const StringCase cases[] = {
      {"plain", "hello", R"("hello")", R"("hello")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"control bytes", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")",
       R"("\u0001\u001f\u0000")"},
      {"html characters", "a<b>&", R"("a\u003cb\u003e\u0026")", R"("a<b>&")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")",
       R"("\u2028\u2029")"},
      {"valid multibyte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"overlong form", "\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"DEL is not escaped", "\x7f", "\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string html, plain;
    rpc::json::appendString(html, c.in);
    // Turning escapeHtml off frees only <, > and &; the separators U+2028 and U+2029 stay escaped.
    rpc::json::appendString(plain, c.in, {.escapeHtml = false});
    EXPECT_EQ(html, c.html) << c.name;
    EXPECT_EQ(plain, c.plain) << c.name;
  }
}

TEST(JsonWriter, RecordMembersInDeclarationOrder) {
  Sample s{1, "hello", std::nullopt};
  EXPECT_EQ(rpc::json::writeRecord(s), R"({"Id":1,"Data":"hello","UserIds":null})");
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit the
  // type before the minus is applied.
  s = Sample{-9223372036854775807 - 1, "", std::vector<int64_t>{}};
  EXPECT_EQ(rpc::json::writeRecord(s), R"({"Id":-9223372036854775808,"Data":"","UserIds":[]})");
  s.UserIds = std::vector<int64_t>{1, -2, 3};
  EXPECT_EQ(rpc::json::writeRecord(s),
            R"({"Id":-9223372036854775808,"Data":"","UserIds":[1,-2,3]})");
}

TEST(JsonWriter, ObjectMembersNestingAndNull) {
  std::string out = "[";  // appends to what is there
  // The constructor itself opens the outer object, which is why two beginObject calls are matched
  // by three endObject calls, the last one closing the outer object.
  rpc::json::ObjectWriter w(out, {.escapeHtml = false});
  w.beginObject("Empty");
  w.endObject();
  w.member("N", -7);
  w.beginObject("In");
  w.member("S", "a<\"");
  w.nullMember("Z");
  w.endObject();
  w.endObject();
  EXPECT_EQ(out, R"([{"Empty":{},"N":-7,"In":{"S":"a<\"","Z":null}})");
}

}  // namespace
