// The URL query form in which an instance entry carries its metadata and
// load figures: "key=value" pairs joined by "&", form-encoded.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace registry {

// Keys in ascending byte order, each with its values in their order.
using QueryForm = std::map<std::string, std::vector<std::string>>;

// Parses `text` leniently: empty pieces are skipped, a piece that holds ";"
// or whose key or value does not decode is dropped, a piece without "="
// is a key with an empty value. Everything else is kept.
QueryForm parseQueryForm(std::string_view text);

// One "key=value" pair per value, keys in ascending order, both escaped as
// in an HTML form.
std::string encodeQueryForm(const QueryForm& form);

// `text` with each figure's key set to its one value and every other key
// kept, re-encoded.
std::string mergeFigures(std::string_view text,
                         const std::vector<std::pair<std::string, std::string>>& figures);

}  // namespace registry
