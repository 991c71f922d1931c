// URL pieces as Go's net/url treats them: percent-decoding, query parsing
// (values in order, '+' as blank) and query encoding (keys sorted).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devreg {

// nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
std::string queryEscape(std::string_view s);

class Query {
 public:
  // Pieces that fail to decode are dropped, as Go does.
  static Query parse(std::string_view raw);

  bool has(std::string_view name) const;
  // The first value; empty when absent.
  std::string get(std::string_view name) const;
  // All pairs, URL-encoded, sorted by name (values of one name in order).
  std::string encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

bool iequals(std::string_view a, std::string_view b);

}  // namespace devreg
