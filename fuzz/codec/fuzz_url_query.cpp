// The URL query form and percent-encoding on arbitrary text, through every
// entry point that reads a query: the shared reader, the HTTP doors'
// metadata, the client's server filter and the registry's entry metadata.
// Checks that:
//  - each entry point keeps exactly the pieces the pair walker reads
//    cleanly (the first value of a key, or all its values in order) and
//    reports the first piece that does not read;
//  - what any of them accepts re-encodes to a query that reads back the
//    same, without faults, and re-encodes to itself;
//  - merging figures into an entry's metadata sets just those keys;
//  - escaping then unescaping gives back the input, in a query and in a path
//    (also with the bytes a registry key path keeps as they are), and the
//    escaped text holds only what escaping may write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url_query.h"
#include "registry/plugin/query_form.h"
#include "rpc/client/server_filter.h"
#include "rpc/http/query_form.h"

namespace {

using rpc::url::FirstValues;
using rpc::url::PairFault;
using rpc::url::Part;

void check(bool ok) {
  if (!ok) std::abort();
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Escaped text: unreserved bytes, kept bytes, "+" for a blank in a query, and
// "%" with two upper-case hex digits.
bool wellEscaped(std::string_view s, Part part, std::string_view keep) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      for (char h : s.substr(i + 1, 2)) {
        if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'))) return false;
      }
      i += 2;
    } else if (!unreserved(c) && keep.find(c) == std::string_view::npos &&
               !(c == '+' && part == Part::Query)) {
      return false;
    }
  }
  return true;
}

void checkEscaping(std::string_view in) {
  struct Case {
    Part part;
    std::string_view keep;
  };
  // The registry's key paths keep "$&+,/:;=@" as they are.
  const Case cases[] = {{Part::Query, {}}, {Part::Path, {}}, {Part::Path, "$&+,/:;=@"}};
  for (const Case& c : cases) {
    const std::string escaped = rpc::url::escape(in, c.part, c.keep);
    check(wellEscaped(escaped, c.part, c.keep));
    base::Result<std::string> back = base::url::unescape(escaped, c.part);
    check(back.ok() && *back == in);
  }
  // Without "+" the two parts read alike.
  if (in.find('+') == std::string_view::npos) {
    base::Result<std::string> query = base::url::unescape(in, Part::Query);
    base::Result<std::string> path = base::url::unescape(in, Part::Path);
    check(query.ok() == path.ok() && (!query || *query == *path));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // What the pair walker reads, gathered by hand.
  FirstValues first;
  registry::QueryForm all;
  PairFault firstFault = PairFault::None;
  rpc::url::QueryPairs pairs(in);
  while (pairs.next()) {
    if (pairs.fault() == PairFault::None) {
      first.try_emplace(pairs.key(), pairs.value());
      all[pairs.key()].push_back(pairs.value());
    } else if (firstFault == PairFault::None) {
      firstFault = pairs.fault();
    }
  }
  check(first.size() == all.size());

  FirstValues values;
  check(rpc::url::readFirstValues(in, values) == firstFault);
  check(values == first);

  rpc::protocol::Metadata metadata;
  base::Error err = rpc::http::parseQuery(in, metadata);
  check(metadata == first);
  check(err ? err.text() == rpc::url::faultText(firstFault) : firstFault == PairFault::None);

  auto filtered = rpc::client::parseQueryFirst(in);
  check(filtered.has_value() == (firstFault == PairFault::None));
  check(!filtered || *filtered == first);

  check(registry::parseQueryForm(in) == all);

  // Re-encoded forms read back the same and settle at once.
  const std::string encoded = rpc::url::encodeQuery(first);
  FirstValues again;
  check(rpc::url::readFirstValues(encoded, again) == PairFault::None);
  check(again == first);
  check(rpc::url::encodeQuery(again) == encoded);

  const std::string form = registry::encodeQueryForm(all);
  check(registry::parseQueryForm(form) == all);
  check(registry::encodeQueryForm(registry::parseQueryForm(form)) == form);

  // Figures replace their keys' values and leave the rest.
  const std::vector<std::pair<std::string, std::string>> figures = {{"calls", "0.50"},
                                                                    {"connections", "a b&c=d"}};
  registry::QueryForm merged = registry::parseQueryForm(registry::mergeFigures(in, figures));
  registry::QueryForm expected = all;
  for (const auto& [key, value] : figures) expected[key] = {value};
  check(merged == expected);

  checkEscaping(in);
  return 0;
}
