#include "servers/micros/notification/config/conf.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>

#include "base/ascii.h"
#include "base/file_read.h"
#include "log/log.h"
#include "redis/pool.h"
#include "servers/micros/notification/config/log_refresh.h"

namespace notification::config {

ServerConfig Server;

namespace {

using Json = nlohmann::ordered_json;
using Field = std::variant<std::string ServerConfig::*, int64_t ServerConfig::*>;

struct FieldEntry {
  std::string_view key;
  Field field;
};

const FieldEntry kFields[] = {
    {"LogLevel", &ServerConfig::LogLevel},
    {"FileLevel", &ServerConfig::FileLevel},
    {"LogPath", &ServerConfig::LogPath},
    {"LastHour", &ServerConfig::LastHour},
    {"ConsulPort", &ServerConfig::ConsulPort},
    {"ChannelUrl", &ServerConfig::ChannelUrl},
    {"ChannelPassword", &ServerConfig::ChannelPassword},
    {"RedisDB", &ServerConfig::RedisDB},
    {"PushTimeoutMs", &ServerConfig::PushTimeoutMs},
    {"StopTimeoutMs", &ServerConfig::StopTimeoutMs},
    {"Engine", &ServerConfig::Engine},
    {"EnginePrefix", &ServerConfig::EnginePrefix},
};

const FieldEntry* findField(std::string_view key) {
  for (const FieldEntry& f : kFields) {
    if (rpc::equalsIgnoringCase(f.key, key)) return &f;
  }
  return nullptr;
}

// The JSON kind as the error texts name it.
std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

rpc::Error typeError(const Json& v, std::string_view field, std::string_view type) {
  std::string what(kindName(v));
  if (v.is_number()) what += " " + v.dump();
  return rpc::Error::failed(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, type));
}

rpc::Error assign(ServerConfig& conf, const FieldEntry& entry, const Json& v) {
  if (v.is_null()) return {};
  if (auto* s = std::get_if<std::string ServerConfig::*>(&entry.field)) {
    if (!v.is_string()) return typeError(v, entry.key, "string");
    conf.*(*s) = v.get<std::string>();
    return {};
  }
  auto n = std::get<int64_t ServerConfig::*>(entry.field);
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    conf.*n = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    conf.*n = int64_t(v.get<uint64_t>());
    return {};
  }
  return typeError(v, entry.key, "int");
}

// nlohmann prefixes its texts with "[json.exception.<kind>.<id>] ".
std::string parseErrorText(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

struct ReadResult {
  std::string text;
  std::string error;
};

ReadResult readWholeFile(const std::string& path) {
  ReadResult r;
  if (base::FileReadFailure failure = base::readFile(path, r.text)) {
    r.error = fmt::format("{} {}: {}", failure.step, path, std::strerror(failure.err));
  }
  return r;
}

// Settles Engine and EnginePrefix, or says what is wrong with them.
rpc::Error checkEngine(ServerConfig& conf) {
  if (conf.Engine.empty() || rpc::equalsIgnoringCase(conf.Engine, kEngineMemory)) {
    conf.Engine = kEngineMemory;
  } else if (rpc::equalsIgnoringCase(conf.Engine, kEngineRedis)) {
    conf.Engine = kEngineRedis;
  } else {
    return rpc::Error::failed(
        fmt::format("Engine must be \"memory\" or \"redis\", got \"{}\"", conf.Engine));
  }
  if (conf.EnginePrefix.empty()) conf.EnginePrefix = kDefaultEnginePrefix;
  if (conf.Engine != kEngineRedis) return {};
  if (conf.ChannelUrl.empty()) {
    return rpc::Error::failed("Engine \"redis\" needs ChannelUrl, the Redis address");
  }
  return redis::ParseServerUrl(conf.ChannelUrl).error;
}

}  // namespace

std::string configPath(std::string_view name) {
  return fmt::format("serviceconf/{}.json", name);
}

ParseResult parseConfig(std::string_view text) {
  ParseResult r;
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    r.error = rpc::Error::failed(parseErrorText(e.what()));
    return r;
  }
  if (doc.is_null()) return r;
  if (!doc.is_object()) {
    r.error = rpc::Error::failed(
        fmt::format("json: cannot unmarshal {} into a configuration object", kindName(doc)));
    return r;
  }
  // Keys are applied in document order, so of two spellings of one key the
  // later wins. The first type error is reported.
  for (const auto& [key, value] : doc.items()) {
    const FieldEntry* entry = findField(key);
    if (!entry) continue;
    rpc::Error err = assign(r.config, *entry, value);
    if (err && !r.error) r.error = std::move(err);
  }
  return r;
}

ParseResult loadConfig(std::string_view name) {
  const std::string path = configPath(name);
  ReadResult file = readWholeFile(path);
  if (!file.error.empty()) {
    return {{}, rpc::Error::failed(fmt::format("read config failed {} {}", path, file.error))};
  }
  ParseResult r = parseConfig(file.text);
  if (r.error) {
    r.error =
        rpc::Error::failed(fmt::format("Unmarshal config failed {} err:{}", path, r.error.text()));
    return r;
  }
  if (r.config.PushTimeoutMs < 0) {
    // A deadline already past would fail every push and drop every subscriber.
    r.error = rpc::Error::failed(
        fmt::format("Unmarshal config failed {} err:PushTimeoutMs must not be negative, got {}",
                    path, r.config.PushTimeoutMs));
    return r;
  }
  if (r.config.StopTimeoutMs < 0) {
    r.error = rpc::Error::failed(
        fmt::format("Unmarshal config failed {} err:StopTimeoutMs must not be negative, got {}",
                    path, r.config.StopTimeoutMs));
    return r;
  }
  if (rpc::Error err = checkEngine(r.config)) {
    r.error =
        rpc::Error::failed(fmt::format("Unmarshal config failed {} err:{}", path, err.text()));
    return r;
  }
  if (r.config.ConsulPort == 0) r.config.ConsulPort = kDefaultConsulPort;
  if (r.config.LogPath.empty()) r.config.LogPath = fmt::format("log/{}", name);
  return r;
}

std::string fatalLine(std::string_view message, const std::tm& now) {
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", now.tm_year + 1900,
                     now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, message);
}

rpc::Error Configure(std::string_view name, const RunOptions& options) {
  ParseResult loaded = loadConfig(name);
  if (loaded.error) return loaded.error;
  Server = std::move(loaded.config);
  nflog::Options logOptions;
  logOptions.clock = options.clock;
  nflog::setLogger(nflog::New(Server.LogLevel, Server.FileLevel, Server.LogPath, 0, logOptions));
  const nflog::LocalClock& clock =
      options.clock ? options.clock : nflog::LocalClock(&nflog::localNow);
  Server.LastHour = clock().tm_mday;
  return {};
}

void Run(std::string_view name) {
  if (rpc::Error err = Configure(name)) {
    const std::string line = fatalLine(err.text(), nflog::localNow());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  refreshLogFile();
}

}  // namespace notification::config
