/*
 * Checks the pieces that decide which protocol a new connection speaks, and the query-string form
 * used for metadata. The matchers look at the bytes received so far plus a flag saying that no
 * more will come, and answer match, no match or need more. The query tests cover parsing,
 * including damaged pairs, and encoding followed by reading back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/url_query.h"
#include "rpc/http/port_demux.h"
#include "rpc/http/query_form.h"

namespace {

using rpc::http::MatchResult;

TEST(Matchers, JsonRpcHead) {
  // Filler as long as the header limit, so the marker header placed after it lies beyond the limit
  // and must not match.
  const std::string big(rpc::http::kHeaderLimit, 'x');
  struct Case {
    std::string bytes;
    bool ended;
    MatchResult want;
  } cases[] = {
      {"POST / HTTP/1.1\r\nX-JSONRPC-2.0: true\r\n\r\n{", false, MatchResult::Match},
      {"PATCH /a HTTP/1.0\r\nx-jsonrpc-2.0: true\r\n\r\n", false, MatchResult::Match},
      {"POST / HTTP/1.1\r\nX-JSONRPC-2.0: true\r\n", false, MatchResult::NeedMore},
      {"POST / HTTP/1.1\r\nX-JSONRPC-2.0: true\r\n", true, MatchResult::NoMatch},
      {"POST / HTTP/1.1\r\nX-JSONRPC-2.0: True\r\n\r\n", false, MatchResult::NoMatch},
      {"POST / HTTP/1.1\r\nX-JSONRPC-2.0: 1\r\n\r\n", false, MatchResult::NoMatch},
      // The first of two values counts.
      {"POST / HTTP/1.1\r\nX-JSONRPC-2.0: no\r\nX-JSONRPC-2.0: true\r\n\r\n", false,
       MatchResult::NoMatch},
      {"POST / HTTP/1.1\r\nX-Big: " + big + "\r\nX-JSONRPC-2.0: true\r\n\r\n", false,
       MatchResult::NoMatch},
      {"\x01\x02 nonsense\r\n\r\n", false, MatchResult::NoMatch},
  };
  // A head without its closing blank line stays undecided while more bytes can arrive and becomes
  // a refusal once the input has ended. The header name ignores letter case, but its value must be
  // exactly true.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    EXPECT_EQ(rpc::http::matchJsonRpcHead(c.bytes, c.ended), c.want);
  }
}

// GE could still become GET, so it waits unless the input has ended. PATCH is not accepted by this
// matcher, although the JSON-RPC one takes it.
TEST(Matchers, HttpMethodAndBinary) {
  struct Case {
    std::string bytes;
    bool ended;
    MatchResult want;
  } cases[] = {
      {"GET / HTTP/1.1", false, MatchResult::Match},
      {"CONNECT a:1", false, MatchResult::Match},
      {"OPTIONS *", false, MatchResult::Match},
      {"GE", false, MatchResult::NeedMore},
      {"GET /", true, MatchResult::Match},
      {"GE", true, MatchResult::NoMatch},
      {"PATCH / HTTP/1.1", false, MatchResult::NoMatch},
      {"get / HTTP/1.1", false, MatchResult::NoMatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(rpc::http::matchHttpMethod(c.bytes, c.ended), c.want);
  }
  // The first byte alone decides: 0x08 matches even with GET after it.
  EXPECT_EQ(rpc::http::matchBinary("\x08GET", false), MatchResult::Match);
  EXPECT_EQ(rpc::http::matchBinary("GET", false), MatchResult::NoMatch);
  EXPECT_EQ(rpc::http::matchBinary("", false), MatchResult::NeedMore);
  EXPECT_EQ(rpc::http::matchBinary("", true), MatchResult::NoMatch);
}

TEST(QueryForm, ParsesFirstValuesAndReportsBadPairs) {
  struct Case {
    std::string query;
    rpc::protocol::Metadata want;
    bool fails;
  } cases[] = {
      {"a=1&a=2&b", {{"a", "1"}, {"b", ""}}, false},
      {"&&x=%41+b%2b&", {{"x", "A b+"}}, false},
      {"=v", {{"", "v"}}, false},
      {"k=%zz&ok=1", {{"ok", "1"}}, true},
      {"a=1;b=2&c=3", {{"c", "3"}}, true},
      {"t=%4", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    rpc::protocol::Metadata got;
    // A returned error converts to true. It does not discard the good pairs: k=%zz is dropped,
    // while ok=1 after it is still stored.
    EXPECT_EQ(static_cast<bool>(rpc::http::parseQuery(c.query, got)), c.fails);
    EXPECT_EQ(got, c.want);
  }
}

TEST(QueryForm, EncodesSortedAndReadsBack) {
  // The keys are given out of order, and the two-byte UTF-8 key sorts last. A space becomes a plus
  // sign, and separators inside values are escaped so that parsing cannot split on them.
  rpc::protocol::Metadata m{{"b", "x y"}, {"a", "&=/;%"}, {"\xc3\xa9", "~-_."}};
  std::string text = base::url::encodeQuery(m);
  EXPECT_EQ(text, "a=%26%3D%2F%3B%25&b=x+y&%C3%A9=~-_.");
  rpc::protocol::Metadata back;
  EXPECT_FALSE(rpc::http::parseQuery(text, back));
  EXPECT_EQ(back, m);
  EXPECT_EQ(base::url::encodeQuery({}), "");
}

}  // namespace
