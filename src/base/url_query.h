// Percent-encoding and the URL query form ("a=1&b=x+y"), in which metadata
// travels in HTTP headers and registry entries, and registry requests carry
// their parameters.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::url {

// Where a text stands decides what "+" and a blank mean: in a query
// component "+" reads as a blank and a blank is written "+"; in a path "+"
// is itself and a blank is written "%20".
enum class Part { Query, Path };

// Percent-decodes `in`. Fails (kind Failed) when a "%" is not followed by
// two hex digits.
Result<std::string> unescape(std::string_view in, Part part);

// Writes every byte of `s` except A-Z a-z 0-9 "-_.~" and those in `keep` as
// "%XX" (upper-case hex), a blank in a query as "+".
void appendEscaped(std::string& out, std::string_view s, Part part, std::string_view keep = {});
std::string escape(std::string_view s, Part part, std::string_view keep = {});

// Why a piece of a query did not read.
enum class PairFault { None, Semicolon, KeyEscape, ValueEscape };
std::string_view faultText(PairFault fault);

// Walks the "&"-separated pieces of a query, passing over empty ones. Each
// piece is split at its first "=" (a piece without one has an empty value)
// and both halves are decoded as query components; a piece that holds ";"
// is not decoded at all.
class QueryPairs {
 public:
  explicit QueryPairs(std::string_view query) : rest_(query) {}

  // Moves to the next piece; false when there is none.
  bool next();
  // None when key() and value() hold the piece's decoded halves.
  PairFault fault() const { return fault_; }
  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }

 private:
  std::string_view rest_;
  PairFault fault_ = PairFault::None;
  std::string key_;
  std::string value_;
};

// Keys in ascending byte order, each with one value.
using FirstValues = std::map<std::string, std::string, std::less<>>;

// Puts the first value of each key into `out`, passing over the pieces that
// do not read; returns the fault of the first of those, None when all read.
PairFault readFirstValues(std::string_view query, FirstValues& out);

// "key=value" pairs in key order, both halves escaped as query components,
// joined by "&"; empty when there are none.
std::string encodeQuery(const FirstValues& values);

}  // namespace base::url

// The transport's code names this as rpc::url:: from before it moved to base.
namespace rpc::url {
using namespace ::base::url;  // NOLINT(google-build-using-namespace)
}  // namespace rpc::url
