/*
 * Parses query text into a sorted map of value lists and writes such a map back as text;
 * mergeFigures() does both, replacing values in between.
 */
#include "registry/plugin/query_form.h"

#include "base/url_query.h"

namespace registry {

QueryForm parseQueryForm(std::string_view text) {
  QueryForm form;
  rpc::url::QueryPairs pairs(text);
  while (pairs.next()) {
    if (pairs.fault() == rpc::url::PairFault::None) form[pairs.key()].push_back(pairs.value());
  }
  return form;
}

std::string encodeQueryForm(const QueryForm& form) {
  std::string out;
  for (const auto& [key, values] : form) {
    const std::string escapedKey = rpc::url::escape(key, rpc::url::Part::Query);
    for (const auto& value : values) {
      // Tests the output, not the position, so a key with no values leaves no stray "&".
      if (!out.empty()) out.push_back('&');
      out += escapedKey;
      out.push_back('=');
      rpc::url::appendEscaped(out, value, rpc::url::Part::Query);
    }
  }
  return out;
}

std::string mergeFigures(std::string_view text,
                         const std::vector<std::pair<std::string, std::string>>& figures) {
  QueryForm form = parseQueryForm(text);
  // Replaces every earlier value: "a=1&a=2&b=3" with a set to 9 becomes "a=9&b=3". A key given
  // twice keeps its last figure.
  for (const auto& [key, value] : figures) form[key] = {value};
  return encodeQueryForm(form);
}

}  // namespace registry
