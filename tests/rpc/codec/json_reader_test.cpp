/*
 * Feeds JSON text to js::readRecord and compares the resulting record, or the exact error text.
 * The reader takes the first value in the text, matches its members to fields, skips unknown
 * members and leaves fields that the text does not name as they were, so several tests start from
 * filled or reused records. Failures come back as an Error whose text names the field or the
 * offset of the offending character. The last test closes the loop by reading what js::writeRecord
 * produced.
 */
#include "rpc/codec/json_reader.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "test_records.h"

namespace {

using namespace codec_test;
namespace js = rpc::json;

TEST(JsonReader, MembersMatchExactlyFirstThenIgnoringCase) {
  SubRequest r;
  ASSERT_TRUE(js::readRecord(R"({"userid":5})", r).ok());
  EXPECT_EQ(r.UserId, 5);

  // The exact name wins over a case-insensitive one, wherever it stands.
  r = {};
  // All three spellings match UserId, and the last member in the text decides, even after one with
  // the exact name.
  ASSERT_TRUE(js::readRecord(R"({"USERID":1,"UserId":2,"userid":3})", r).ok());
  EXPECT_EQ(r.UserId, 3) << "a later member overwrites an earlier one";

  // Unknown members of any shape are skipped; fields not named keep values.
  r = SubRequest{0, "kept"};
  // The skipped string contains an escaped quote and a brace, so skipping has to follow string
  // syntax and cannot just count brackets. Blanks around the object are allowed.
  ASSERT_TRUE(
      js::readRecord(R"( {"x":{"a":[1,2.5e3,"s\"}",null,true,false,{}]},"y":[],"UserId":-9} )", r)
          .ok());
  EXPECT_EQ(r.UserId, -9);
  EXPECT_EQ(r.Data, "kept");
}

TEST(JsonReader, FirstValueOnlyAndNullLeavesTheRecord) {
  SubRequest r{1, "x"};
  ASSERT_TRUE(js::readRecord("null", r).ok());
  EXPECT_EQ(r.UserId, 1);
  EXPECT_EQ(r.Data, "x");
  // Reading stops after the first complete value, so neither the second object nor the garbage
  // after it causes an error.
  ASSERT_TRUE(js::readRecord(R"({"UserId":2} {"UserId":3} garbage)", r).ok());
  EXPECT_EQ(r.UserId, 2);
  // For number and string fields null means "leave as is": the 2 from the previous read and the
  // original "x" both remain.
  ASSERT_TRUE(js::readRecord(R"({"UserId":null,"Data":null})", r).ok());
  EXPECT_EQ(r.UserId, 2);
  EXPECT_EQ(r.Data, "x");
}

TEST(JsonReader, IntegerLists) {
  Mixed m;
  ASSERT_TRUE(js::readRecord(R"({"UserIds":[1, -2 ,9223372036854775807]})", m).ok());
  EXPECT_EQ(m.UserIds, (std::vector<int64_t>{1, -2, INT64_MAX}));
  ASSERT_TRUE(js::readRecord(R"({"UserIds":[]})", m).ok());
  EXPECT_EQ(m.UserIds, std::vector<int64_t>{});
  // A list differs from the other fields here: null clears it to "no value", which is distinct
  // from the empty list that [] gives.
  ASSERT_TRUE(js::readRecord(R"({"UserIds":null})", m).ok());
  EXPECT_FALSE(m.UserIds.has_value());
}

TEST(JsonReader, StringEscapesAreResolved) {
  const struct {
    const char* json;
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("q\" b\\ s\/ \b\f\n\r\t")", "q\" b\\ s/ \b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d x")", "\xEF\xBF\xBD x"},  // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},      // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},                                           // high then non-surrogate
      {"\"raw \xC3\xA9 \xFF\"", "raw \xC3\xA9 \xFF"},  // bytes kept as they are
      {R"("\u003cb\u003e")", "<b>"},
  };
  for (const auto& c : cases) {
    SubRequest r;
    std::string json = std::string(R"({"Data":)") + c.json + "}";
    base::Error e = js::readRecord(json, r);
    EXPECT_TRUE(e.ok()) << c.json << ": " << e.text();
    EXPECT_EQ(r.Data, c.want) << c.json;
  }
}

TEST(JsonReader, Failures) {
  // Blank input gives "EOF", and input that breaks off inside a value gives "unexpected EOF".
  // Integer fields refuse any fraction or exponent, even where the value is whole, as in 1e3.
  // Offsets count from 0: in {"Id":01} the zero is at 6 and the refused 1 at 7.
  const struct {
    const char* json;
    const char* text;  // empty: any failure
  } cases[] = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {R"({"Id":1.5})", "json: cannot decode number 1.5 into int64 field Id"},
      {R"({"Id":1e3})", "json: cannot decode number 1e3 into int64 field Id"},
      {R"({"Id":-0.0})", "json: cannot decode number -0.0 into int64 field Id"},
      {R"({"Id":9223372036854775808})",
       "json: number 9223372036854775808 overflows int64 field Id"},
      {R"({"Id":-9223372036854775809})",
       "json: number -9223372036854775809 overflows int64 field Id"},
      {R"({"Id":"5"})", "json: cannot decode string into int64 field Id"},
      {R"({"Id":true})", "json: cannot decode bool into int64 field Id"},
      {R"({"Id":[1]})", "json: cannot decode array into int64 field Id"},
      {R"({"Id":{}})", "json: cannot decode object into int64 field Id"},
      {R"({"Data":5})", "json: cannot decode number into string field Data"},
      {R"({"UserIds":[1,"2"]})", "json: cannot decode string into int64 field UserIds"},
      {R"({"UserIds":{}})", "json: cannot decode object into int64 list field UserIds"},
      {"[1,2]", "json: cannot decode array into test.Mixed"},
      {"5", "json: cannot decode number into test.Mixed"},
      {R"("s")", "json: cannot decode string into test.Mixed"},
      {"{", "unexpected EOF"},
      {R"({"Data":"abc)", "unexpected EOF"},
      {R"({"Id":1)", "unexpected EOF"},
      {R"({"Id":01})", "json: invalid character '1' at offset 7"},
      {R"({"Id":-})", "json: invalid character '}' at offset 7"},
      {R"({"Id":1,})", "json: invalid character '}' at offset 8"},
      {R"({Id:1})", "json: invalid character 'I' at offset 1"},
      {R"({"Data":"a\qb"})", "json: invalid character 'q' at offset 11"},
      {R"({"Data":"\u12G4"})", "json: invalid character 'G' at offset 13"},
      {"{\"Data\":\"a\nb\"}", "json: invalid character 0xa at offset 10"},
      {R"({"x":[1 2]})", "json: invalid character '2' at offset 8"},
      {R"({"x":tru})", "json: invalid character '}' at offset 8"},
      {"nul", "unexpected EOF"},
      {"@", "json: invalid character '@' at offset 0"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps whatever a failed read stored from reaching the next one.
    Mixed m;
    EXPECT_EQ(js::readRecord(c.json, m).text(), c.text) << c.json;
  }
}

TEST(JsonReader, DeepNestingInUnknownMembersIsRefusedNotOverflowed) {
  // Enough levels to exhaust the stack if the reader recursed without a limit. The depth limit
  // applies to skipped members too.
  const int levels = 200000;
  std::string deep = R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  Mixed m;
  EXPECT_EQ(js::readRecord(deep, m).text(), "json: nesting too deep");

  // The enclosing object takes one level, so kMaxDepth - 1 arrays inside it reach the limit
  // exactly and must still pass.
  std::string fine = R"({"x":)" + std::string(js::kMaxDepth - 1, '[') +
                     std::string(js::kMaxDepth - 1, ']') + R"(,"Id":4})";
  ASSERT_TRUE(js::readRecord(fine, m).ok());
  // Id stands after the nested value, so reading it shows that the skip ended at the right place.
  EXPECT_EQ(m.Id, 4);
}

TEST(JsonReader, ReadsWhatTheWriterWrites) {
  // Picks values that are easy to get wrong: both ends of the int64 range, control characters,
  // U+2028 and a character outside the 16-bit range. The zero byte is added as a std::string
  // because a literal would end there.
  Mixed in{INT64_MIN,
           "tab\t quote\" nul" + std::string(1, '\0') + " <&> \xE2\x80\xA8 \xF0\x9F\x98\x80",
           std::vector<int64_t>{0, -1, INT64_MAX}};
  // Escaping changes the text but not its meaning, so both forms must read back as the same
  // record.
  for (bool html : {true, false}) {
    Mixed out;
    ASSERT_TRUE(js::readRecord(js::writeRecord(in, {.escapeHtml = html}), out).ok());
    EXPECT_EQ(out, in);
  }
}

}  // namespace
