// HTTP exchange as the routes see it: no sockets, no Beast types, so routes
// can be driven directly in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devreg {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // request-target as sent: path, then '?' and the query
  HeaderList headers;
  std::string body;
  std::optional<uint64_t> contentLength;

  // Case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;

  Reply& set(std::string name, std::string value);
  // Case-insensitive; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;

  static Reply json(std::string body, int status = 200);
  // Plain-text error body, as Consul's API answers every failure.
  static Reply text(int status, std::string body);
  // No body and no Content-Type at all.
  static Reply empty(int status);
};

}  // namespace devreg
