#include "registry/plugin/query_form.h"

#include <gtest/gtest.h>

namespace registry {
namespace {

TEST(QueryForm, ParsesLenientlyAndReencodesSorted) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"b=2&a=1", "a=1&b=2"},
      {"tag=y&tag=x", "tag=y&tag=x"},  // repeated keys keep their order
      {"&&a=1&", "a=1"},               // empty pieces skipped
      {"flag", "flag="},               // no "=": empty value
      {"a=1;b=2&c=3", "c=3"},          // a piece with ";" is dropped
      {"a=%zz&b=%4&c=%41", "c=A"},     // undecodable pieces are dropped
      {"%zz=1&k=v", "k=v"},            // ... also by their key
      {"a=x=y", "a=x%3Dy"},            // only the first "=" splits
      {"n=hello+world%21", "n=hello+world%21"},
      {"Z=1&a=2&_=3", "Z=1&_=3&a=2"},          // ascending byte order
      {"k=-_.~%2F%C3%A9", "k=-_.~%2F%C3%A9"},  // unreserved kept, upper-case hex
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeQueryForm(parseQueryForm(c.text)), c.encoded) << c.text;
  }
}

TEST(QueryForm, HighBytesSortAfterAscii) {
  QueryForm form{{"\xc3\xa9", {"1"}}, {"z", {"2"}}};
  EXPECT_EQ(encodeQueryForm(form), "z=2&%C3%A9=1");
}

TEST(QueryForm, MergeSetsEachFigureToOneValue) {
  const std::vector<std::pair<std::string, std::string>> figures = {{"calls", "0.35"},
                                                                    {"connections", "1.00"}};
  EXPECT_EQ(mergeFigures("", figures), "calls=0.35&connections=1.00");
  EXPECT_EQ(mergeFigures("group=a&calls=9&calls=8", figures),
            "calls=0.35&connections=1.00&group=a");
  EXPECT_EQ(mergeFigures("zone=x y", {}), "zone=x+y");
}

}  // namespace
}  // namespace registry
