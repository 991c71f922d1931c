/*
 * Reduces a discovery list to the servers a client may pick: entries are folded into a map by
 * address, then each one's metadata is parsed and tested for state and group.
 */
#include "rpc/client/server_filter.h"

namespace rpc::client {

std::optional<QueryValues> parseQueryFirst(std::string_view text) {
  QueryValues values;
  if (url::readFirstValues(text, values) != url::PairFault::None) return std::nullopt;
  return values;
}

std::map<std::string, std::string> filterServers(const ServerList& list, const std::string& group) {
  std::map<std::string, std::string> servers;
  for (const auto& entry : list) servers[entry.address] = entry.metadata;
  for (auto it = servers.begin(); it != servers.end();) {
    auto values = parseQueryFirst(it->second);
    bool drop = false;
    if (values) {
      auto state = values->find("state");
      drop = state != values->end() && state->second == "inactive";
      // With group "a", an entry without a group is dropped just like one whose group is "b".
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
