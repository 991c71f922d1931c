#include "registry/store/kv_codec.h"

#include <gtest/gtest.h>

namespace registry {
namespace {

TEST(DecodeBase64, ValidAndMalformed) {
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_EQ(decodeBase64("Ng=="), "6");
  EXPECT_EQ(decodeBase64("YWI="), "ab");
  EXPECT_EQ(decodeBase64("YWJj"), "abc");
  EXPECT_EQ(decodeBase64("AP8="), std::string("\x00\xff", 2));
  for (const char* bad : {"Ng=", "N===", "Ng==Ng==", "N!==", "=Ng="}) {
    EXPECT_EQ(decodeBase64(bad), std::nullopt) << bad;
  }
}

TEST(ParseKvList, ReadsEntriesWithExactFlagsAndNullValues) {
  auto list = parseKvList(
      R"([{"LockIndex":0,"Key":"a/","Flags":0,"Value":null,"CreateIndex":1,"ModifyIndex":2},)"
      R"({"LockIndex":1,"Key":"a/b","Flags":18446744073709551615,"Value":"Ng==",)"
      R"("Session":"s-1","CreateIndex":3,"ModifyIndex":4}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].key, "a/");
  EXPECT_EQ((*list)[0].value, "");
  EXPECT_EQ((*list)[0].session, "");
  EXPECT_EQ((*list)[0].modifyIndex, 2u);
  EXPECT_EQ((*list)[1].flags, 18446744073709551615ull);
  EXPECT_EQ((*list)[1].value, "6");
  EXPECT_EQ((*list)[1].session, "s-1");
}

TEST(ParseKvList, RefusesWhatIsNotAnEntryList) {
  for (const char* bad : {"", "{}", "[1]", R"([{"Flags":0}])", R"([{"Key":"a","Value":"!"}])",
                          R"([{"Key":"a","Flags":-1}])"}) {
    EXPECT_EQ(parseKvList(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace registry
