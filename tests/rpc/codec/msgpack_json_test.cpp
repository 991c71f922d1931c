/*
 * Checks the conversion between JSON text and MessagePack bytes in both directions. Two helpers
 * run a conversion and report a failure without stopping the test: one returns the packed bytes as
 * hex, the other the JSON text. The tests compare these with hand-written bytes and with records
 * packed by the writer, then call the converters directly for malformed input and for nesting at
 * and beyond the depth limit.
 */
#include "rpc/codec/msgpack_json.h"

#include <gtest/gtest.h>

#include "hex.h"
#include "rpc/codec/msgpack_writer.h"
#include "test_records.h"

namespace {

using namespace codec_test;
namespace mp = rpc::msgpack;

// A failed conversion is recorded here and yields empty hex, so the caller's comparison still runs
// and shows what was expected.
std::string fromJson(std::string_view json) {
  base::Result<std::string> out = mp::fromJson(json);
  EXPECT_TRUE(out.ok()) << json << ": " << out.error().text();
  return hexOf(out.valueOr(""));
}

std::string toJson(std::string_view bytes) {
  base::Result<std::string> out = mp::toJson(bytes);
  EXPECT_TRUE(out.ok()) << hexOf(bytes) << ": " << out.error().text();
  return out.valueOr("");
}

TEST(MsgPackJson, JsonArgumentsBecomeTheRecordsWireForm) {
  EXPECT_EQ(fromJson(R"({"Name":"gate","UserId":1001})"),
            hexOf(mp::writeRecord(Request{"gate", 1001})));
  // Entries keep the order of the JSON text: UserId stays ahead of Data, which sorting would
  // reverse. Blanks around the value are accepted.
  EXPECT_EQ(fromJson(R"( {"UserId": 5, "Data": "hi"} )"),
            "82 A6 55 73 65 72 49 64 05 A4 44 61 74 61 A2 68 69");
  // Whole numbers keep all 64 bits at both ends: the largest uint64 becomes CF with eight FF bytes
  // and the smallest int64 becomes D3 80 00 and so on. Going through a double would lose them.
  EXPECT_EQ(fromJson(R"([-1, 128, 18446744073709551615, -9223372036854775808, true, false, null])"),
            "97 FF CC 80 CF FF FF FF FF FF FF FF FF D3 80 00 00 00 00 00 00 00 C3 C2 C0");
  EXPECT_EQ(fromJson("1.5"), "CB 3F F8 00 00 00 00 00 00");
  EXPECT_EQ(fromJson("5"), hexOf(mp::encodeInt64(5)));
}

TEST(MsgPackJson, RepliesPrintAsJson) {
  EXPECT_EQ(toJson(mp::writeRecord(Response{"Hello from notification:gate", 0})),
            R"({"Data":"Hello from notification:gate","RetCode":0})");
  UserRequest u;
  u.UserId = 7;
  std::string json = toJson(mp::writeRecord(u));
  EXPECT_EQ(json.substr(0, 22), R"({"UserId":7,"Name":"",)");
  EXPECT_EQ(json.substr(json.size() - 15), R"("UserIds":null})");

  // uint64, float 32/64, bin, a<b unescaped, integer keys, trailing bytes.
  EXPECT_EQ(toJson(bytes("96 CF FF FF FF FF FF FF FF FF CA 3F C0 00 00 CB 40 09 21 FB 54 44 2D 18"
                         " C4 02 68 69 A3 61 3C 62 81 07 C3 FF")),
            R"([18446744073709551615,1.5,3.141592653589793,"hi","a<b",{"7":true}])");
}

TEST(MsgPackJson, Failures) {
  const struct {
    const char* hex;
    const char* text;
  } cases[] = {
      {"", "EOF"},
      {"92 01", "EOF"},
      {"CD 01", "unexpected EOF"},
      {"C1", "msgpack: unknown code c1"},
      {"D4 01 02", "msgpack: extension values have no JSON form"},
      {"81 C0 01", "msgpack: map key with code 192 has no JSON form"},
  };
  for (const auto& c : cases) {
    // Input that stops where a value should begin gives EOF, as 92 01 does with one of two
    // elements. CD 01 stops halfway through a two-byte integer and gives unexpected EOF. The key
    // code 192 is C0 in decimal.
    EXPECT_EQ(mp::toJson(bytes(c.hex)).error().text(), c.text) << c.hex;
  }
  EXPECT_FALSE(mp::fromJson(R"({"a":})").ok());
  EXPECT_FALSE(mp::fromJson("1 2").ok());
}

TEST(MsgPackJson, DeepNestingIsRefusedEitherWay) {
  const size_t levels = 100000;
  // Each 0x91 opens an array of one element, so the bytes nest 100000 deep around the final 1.
  EXPECT_EQ(mp::toJson(std::string(levels, '\x91') + '\x01').error().text(),
            "msgpack: nesting deeper than 1000 levels");
  EXPECT_EQ(mp::fromJson(std::string(levels, '[') + std::string(levels, ']')).error().text(),
            "msgpack: nesting deeper than 1000 levels");

  // Exactly kMaxConvertDepth levels must still pass in both directions, which pins the limit as
  // inclusive.
  std::string ok(mp::kMaxConvertDepth, '[');
  ok += std::string(mp::kMaxConvertDepth, ']');
  base::Result<std::string> packed = mp::fromJson(ok);
  ASSERT_TRUE(packed.ok());
  base::Result<std::string> back = mp::toJson(*packed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ok);
}

}  // namespace
