#include "rpc/client/server_filter.h"

namespace rpc::client {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

std::optional<QueryValues> parseQueryFirst(std::string_view text) {
  QueryValues values;
  bool ok = true;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    size_t eq = part.find('=');
    std::string name, value;
    if (!unescape(part.substr(0, eq), name) ||
        (eq != std::string_view::npos && !unescape(part.substr(eq + 1), value))) {
      ok = false;
      continue;
    }
    values.emplace(std::move(name), std::move(value));
  }
  if (!ok) return std::nullopt;
  return values;
}

std::map<std::string, std::string> filterServers(const ServerList& list, const std::string& group) {
  std::map<std::string, std::string> servers;
  for (const auto& entry : list) servers[entry.key] = entry.value;
  for (auto it = servers.begin(); it != servers.end();) {
    auto values = parseQueryFirst(it->second);
    bool drop = false;
    if (values) {
      auto state = values->find("state");
      drop = state != values->end() && state->second == "inactive";
      if (!group.empty()) {
        auto g = values->find("group");
        drop = drop || g == values->end() || g->second != group;
      }
    }
    it = drop ? servers.erase(it) : std::next(it);
  }
  return servers;
}

}  // namespace rpc::client
