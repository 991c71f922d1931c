// Reading the registry's JSON answers about key-value entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

// One entry as the registry lists it.
struct KvRecord {
  std::string key;
  std::string value;    // decoded bytes
  std::string session;  // empty when no session holds the entry
  uint64_t flags = 0;
  uint64_t modifyIndex = 0;
};

// Parses the registry's JSON list of entries (values in base64, null when
// empty). Returns nullopt when the text is not such a list.
std::optional<std::vector<KvRecord>> parseKvList(std::string_view json);

// Decodes standard base64 with padding; nullopt on malformed input.
std::optional<std::string> decodeBase64(std::string_view text);

// The "ID" member of a JSON object, or nullopt.
std::optional<std::string> parseSessionId(std::string_view json);

}  // namespace registry
