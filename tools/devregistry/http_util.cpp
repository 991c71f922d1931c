/*
 * Implements query-string handling together with the header access and ready-made replies of
 * Request and Reply. Query keeps its pairs in arrival order, repeats included, and sorts only a
 * copy when encoding. Header names are compared without regard to case, query names exactly.
 */
#include "http_util.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/url_query.h"
#include "reply.h"

namespace devreg {

bool iequals(std::string_view a, std::string_view b) {
  return base::equalsIgnoringCase(a, b);
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  base::Result<std::string> out =
      base::url::unescape(s, plusIsSpace ? base::url::Part::Query : base::url::Part::Path);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::string queryEscape(std::string_view s) {
  return rpc::url::escape(s, rpc::url::Part::Query);
}

Query Query::parse(std::string_view raw) {
  Query q;
  rpc::url::QueryPairs pairs(raw);
  while (pairs.next()) {
    if (pairs.fault() == rpc::url::PairFault::None)
      q.params_.emplace_back(pairs.key(), pairs.value());
  }
  return q;
}

bool Query::has(std::string_view name) const {
  return std::any_of(params_.begin(), params_.end(),
                     [&](const auto& p) { return p.first == name; });
}

// An absent name and an empty value look the same here; has() tells them apart.
std::string Query::get(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string Query::encode() const {
  auto sorted = params_;
  // The sort has to be stable to keep the values of one name in order: b=2&a=1&b=1 becomes
  // a=1&b=2&b=1.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    // Even a pair with an empty name and value adds "=", so out is empty only before the first
    // pair.
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

Reply& Reply::set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    // Replaces the value in place and keeps the name's first spelling, so set() never adds a
    // second header of the same name.
    if (iequals(k, name)) {
      v = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.set("Content-Type", "application/json");
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// Sets no Content-Type, unlike json() and text().
Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

}  // namespace devreg
