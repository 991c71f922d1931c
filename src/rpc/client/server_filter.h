// Which of a service's servers a client may pick, judged by their metadata.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/url_query.h"
#include "rpc/client/discovery.h"

namespace rpc::client {

using QueryValues = url::FirstValues;

// Parses "name=value" pairs joined by "&", percent-decoded ("+" is a blank),
// keeping the first value of each name. Nullopt when the text does not parse.
std::optional<QueryValues> parseQueryFirst(std::string_view text);

// Server address to metadata, later entries replacing earlier ones with the
// same address, without the entries whose "state" is "inactive" or, when
// `group` is not empty, whose "group" differs from it. Entries whose
// metadata does not parse stay.
std::map<std::string, std::string> filterServers(const ServerList& list, const std::string& group);

}  // namespace rpc::client
