/*
 * Checks URL escaping and the reading of query strings. unescape and escape work on one component,
 * QueryPairs walks a query piece by piece with a fault for each, and readFirstValues gathers the
 * good pairs into a FirstValues that encodeQuery can turn back into text. Both directions are
 * joined in round trips.
 */
#include "base/url_query.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace url = rpc::url;
using url::PairFault;
using url::Part;

TEST(UrlUnescape, PlusIsABlankOnlyInAQuery) {
  // A '+' becomes a blank in a query but stays in a path, while "%2b" gives a plus in both. A '%'
  // without two hex digits behind it fails the whole text.
  struct Case {
    const char* in;
    bool ok;
    const char* query;  // decoded as a query component
    const char* path;   // decoded as a path
  } cases[] = {
      {"a+b%20c", true, "a b c", "a+b c"},
      {"%41%4a%4A%2b", true, "AJJ+", "AJJ+"},
      {"%e9", true, "\xe9", "\xe9"},
      {"", true, "", ""},
      {"%", false, "", ""},
      {"ab%4", false, "", ""},
      {"%zz", false, "", ""},
      {"%4g", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::string> query = url::unescape(c.in, Part::Query);
    base::Result<std::string> path = url::unescape(c.in, Part::Path);
    EXPECT_EQ(query.ok(), c.ok);
    EXPECT_EQ(path.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*query, c.query);
      EXPECT_EQ(*path, c.path);
    } else {
      EXPECT_EQ(query.error().kind(), base::Error::Kind::Failed);
    }
  }
}

TEST(UrlEscape, UnreservedAndKeptBytesStayTheRestIsUpperHex) {
  EXPECT_EQ(url::escape("a b+/~-_.Z9\xc3\xa9", Part::Query), "a+b%2B%2F~-_.Z9%C3%A9");
  EXPECT_EQ(url::escape("a b+/", Part::Path), "a%20b%2B%2F");
  // The third argument names bytes to leave as they are: '+' and '/' now stay, ';' is still
  // escaped.
  EXPECT_EQ(url::escape("a b+/;", Part::Path, "+/"), "a%20b+/%3B");
  std::string raw;
  // Covers the 256 byte values, NUL and bytes that are not UTF-8 among them, so neither direction
  // may treat the text as characters.
  for (int c = 0; c < 256; ++c) raw.push_back(static_cast<char>(c));
  for (Part part : {Part::Query, Part::Path}) {
    base::Result<std::string> back = url::unescape(url::escape(raw, part), part);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, raw);
  }
}

TEST(QueryPairs, SplitsDecodesAndNamesTheFaultOfEachPiece) {
  struct Piece {
    PairFault fault;
    std::string key, value;
    bool operator==(const Piece&) const = default;
  };
  std::vector<Piece> got;
  // Empty pieces between, before and after the ampersands are skipped. Only the first '=' splits,
  // so "a=x=y" has the value "x=y", and a ';' spoils its whole piece.
  url::QueryPairs pairs("&a=x=y&&b&k%zz=1&v=%4&s=1;t=2&+=%2B&");
  while (pairs.next()) {
    bool ok = pairs.fault() == PairFault::None;
    // Key and value are read only when the piece has no fault.
    got.push_back({pairs.fault(), ok ? pairs.key() : "", ok ? pairs.value() : ""});
  }
  std::vector<Piece> want = {
      {PairFault::None, "a", "x=y"},  {PairFault::None, "b", ""},
      {PairFault::KeyEscape, "", ""}, {PairFault::ValueEscape, "", ""},
      {PairFault::Semicolon, "", ""}, {PairFault::None, " ", "+"},
  };
  EXPECT_EQ(got, want);
}

TEST(QueryFirstValues, FirstValueWinsAndTheFirstFaultIsReported) {
  url::FirstValues values;
  // Faulty pieces are left out but reading goes on, so b is still found. The fault of x is
  // returned, not the later semicolon in y.
  EXPECT_EQ(url::readFirstValues("a=1&a=2&x=%zz&y=1;&b=", values), PairFault::ValueEscape);
  EXPECT_EQ(values, (url::FirstValues{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(url::faultText(PairFault::ValueEscape), "invalid URL escape in query value");
  EXPECT_EQ(url::faultText(PairFault::None), "");

  url::FirstValues in{{"b", "x y"}, {"a", "&=/;%"}, {"\xc3\xa9", "~"}, {"", ""}};
  std::string text = url::encodeQuery(in);
  // Pairs come out in byte order of their keys. The empty key still writes its '=', without which
  // the piece would be empty and skipped on the way back.
  EXPECT_EQ(text, "=&a=%26%3D%2F%3B%25&b=x+y&%C3%A9=~");
  url::FirstValues back;
  EXPECT_EQ(url::readFirstValues(text, back), PairFault::None);
  EXPECT_EQ(back, in);
  EXPECT_EQ(url::encodeQuery({}), "");
}

}  // namespace
