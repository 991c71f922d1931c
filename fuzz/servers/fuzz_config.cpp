// The configuration reader on arbitrary bytes. Besides not crashing:
//  - a configuration that decodes, written back out by the wire JSON writer
//    under its field names in lower and in upper case, decodes to the same
//    configuration;
//  - a JSON object whose keys have their ASCII letters' case flipped decodes
//    to the same configuration and the same error, unless the flip makes two
//    of its keys one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "servers/micros/notification/config/conf.h"

namespace {

using notification::config::ServerConfig;
using Json = nlohmann::ordered_json;
using Parsed = base::Result<ServerConfig>;

bool sameConfig(const ServerConfig& a, const ServerConfig& b) {
  return a.LogLevel == b.LogLevel && a.FileLevel == b.FileLevel && a.LogPath == b.LogPath &&
         a.LastHour == b.LastHour && a.ConsulPort == b.ConsulPort && a.ChannelUrl == b.ChannelUrl &&
         a.ChannelPassword == b.ChannelPassword && a.RedisDB == b.RedisDB &&
         a.PushTimeoutMs == b.PushTimeoutMs;
}

std::string withCase(std::string_view key, bool upper) {
  std::string out(key);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string flipCase(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = char(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
  }
  return out;
}

std::string encode(const ServerConfig& c, bool upper) {
  std::string out = "{";
  auto key = [&](std::string_view name) {
    if (out.size() > 1) out += ',';
    rpc::json::appendString(out, withCase(name, upper));
    out += ':';
  };
  auto str = [&](std::string_view name, const std::string& v) {
    key(name);
    rpc::json::appendString(out, v);
  };
  auto num = [&](std::string_view name, int64_t v) {
    key(name);
    rpc::json::appendInt(out, v);
  };
  str("LogLevel", c.LogLevel);
  str("FileLevel", c.FileLevel);
  str("LogPath", c.LogPath);
  num("LastHour", c.LastHour);
  num("ConsulPort", c.ConsulPort);
  str("ChannelUrl", c.ChannelUrl);
  str("ChannelPassword", c.ChannelPassword);
  num("RedisDB", c.RedisDB);
  num("PushTimeoutMs", c.PushTimeoutMs);
  out += '}';
  return out;
}

// The same document with every key's letter case flipped reads the same.
// Both sides are re-serialised by the same JSON library, so that what that
// library makes of the input (trailing bytes, duplicate keys, number
// spelling) is the same on both.
void checkFlippedKeys(std::string_view in) {
  Json doc = Json::parse(in.begin(), in.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  Json flipped = Json::object();
  for (const auto& [k, v] : doc.items()) flipped[flipCase(k)] = v;
  if (flipped.size() != doc.size()) return;
  Parsed plain = notification::config::parseConfig(doc.dump());
  Parsed again = notification::config::parseConfig(flipped.dump());
  // Flipping reorders the keys, and a type error names the first field
  // that failed, so the texts may differ; whether it failed, and how, may
  // not, nor what was read when nothing failed.
  if (again.ok() != plain.ok() || again.error().kind() != plain.error().kind()) {
    std::abort();
  }
  if (plain.ok() && !sameConfig(*again, *plain)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Parsed first = notification::config::parseConfig(in);
  checkFlippedKeys(in);
  if (!first.ok()) {
    if (first.error().text().empty()) std::abort();
    return 0;
  }
  for (bool upper : {false, true}) {
    Parsed again = notification::config::parseConfig(encode(*first, upper));
    if (!again.ok() || !sameConfig(*again, *first)) std::abort();
  }
  return 0;
}
