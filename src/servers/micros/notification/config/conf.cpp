/*
 * Reads a service's JSON configuration, checks it and sets up what start-up needs from it. Run
 * calls Configure, which calls loadConfig and then installs the logger. loadConfig reads the file,
 * decodes it over the defaults with parseConfig and passes that one ServerConfig through the
 * checks, some of which also fill in defaults and secrets. The first failure ends the chain and
 * travels up as a base::Error, which Run hands to exitFatal. loadTls is a separate step that
 * expects a configuration already checked, since it looks only at TlsCertFile and PushTls to
 * decide what to load.
 */
#include "servers/micros/notification/config/conf.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/ascii.h"
#include "base/file_read.h"
#include "base/json_writer.h"
#include "log/log.h"
#include "redis/pool.h"
#include "rpc/codec/json_reader.h"
#include "rpc/tls/client_tls.h"

namespace notification::config {

namespace {

// The decoder's own wording of a value of the wrong JSON type.
base::Error mismatchText(const rpc::json::Mismatch& m) {
  // Without a field the mismatch is about the document itself, so there is no key to name.
  if (!m.field) {
    return base::Error::failed(
        fmt::format("json: cannot unmarshal {} into a configuration object", m.found));
  }
  std::string what(m.found);
  // The number's own text is added when there is one: found "number" with number "1.5" for RedisDB
  // reads "cannot unmarshal number 1.5 into field RedisDB of type int".
  if (!m.number.empty()) what += " " + std::string(m.number);
  return base::Error::failed(fmt::format("json: cannot unmarshal {} into field {} of type {}", what,
                                         m.field->name,
                                         m.field->kind == base::FieldKind::Int ? "int" : "string"));
}

// The file's bytes, or "<step> <path>: <reason>".
base::Result<std::string> readWholeFile(const std::string& path) {
  std::string text;
  if (base::FileReadFailure failure = base::readFile(path, text)) {
    return base::Error::failed(
        fmt::format("{} {}: {}", failure.step, path, std::strerror(failure.err)));
  }
  return text;
}

// Settles Engine and EnginePrefix, or says what is wrong with them.
base::Error checkEngine(ServerConfig& conf) {
  // Whatever the file's spelling, Engine leaves here as one of the two constants: "" becomes
  // "memory" and "REDIS" becomes "redis". The exact comparison below, and any made later, relies
  // on that.
  if (conf.Engine.empty() || base::equalsIgnoringCase(conf.Engine, kEngineMemory)) {
    conf.Engine = kEngineMemory;
  } else if (base::equalsIgnoringCase(conf.Engine, kEngineRedis)) {
    conf.Engine = kEngineRedis;
  } else {
    return base::Error::failed(
        fmt::format("Engine must be \"memory\" or \"redis\", got \"{}\"", conf.Engine));
  }
  // Filled before the early return, so the prefix is set for the memory engine too.
  if (conf.EnginePrefix.empty()) conf.EnginePrefix = kDefaultEnginePrefix;
  if (conf.Engine != kEngineRedis) return {};
  if (conf.ChannelUrl.empty()) {
    return base::Error::failed("Engine \"redis\" needs ChannelUrl, the Redis address");
  }
  // Parsed here only to find a malformed address at start-up; the parsed result is dropped and
  // ChannelUrl stays as written.
  return redis::ParseServerUrl(conf.ChannelUrl).error();
}

// The secret of `key` from the file `fileKey` names, when it names one. A
// secret file holds one line; its line end is not part of the secret.
base::Error readSecret(std::string& secret, const std::string& file, std::string_view key) {
  // No file named: the secret keeps what the configuration gave it, which may be "".
  if (file.empty()) return {};
  if (!secret.empty()) {
    return base::Error::failed(fmt::format("set {} or {}File, not both", key, key));
  }
  base::Result<std::string> read = readWholeFile(file);
  if (!read) return base::Error::failed(fmt::format("{}File: {}", key, read.error().text()));
  // Only line ends at the end are cut, so blanks stay part of the secret. "abc\r\n" gives "abc";
  // "a\nb\n" becomes "a\nb" and is refused below for the line feed left inside.
  std::string text = std::move(*read);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A file with nothing but line ends counts as empty. It has to be an error, because an empty
  // secret would mean that nothing is checked or sent.
  if (text.empty()) return base::Error::failed(fmt::format("{}File: {} is empty", key, file));
  if (text.find_first_of("\r\n") != std::string::npos) {
    return base::Error::failed(fmt::format("{}File: {} holds more than one line", key, file));
  }
  // Assigned last, so a failure leaves the caller's field as it was.
  secret = std::move(text);
  return {};
}

// The security keys: a profiling switch that is a switch, and the secrets
// out of their files.
base::Error checkAccess(ServerConfig& conf) {
  if (conf.MonitorProfiling != 0 && conf.MonitorProfiling != 1) {
    return base::Error::failed(
        fmt::format("MonitorProfiling must be 0 or 1, got {}", conf.MonitorProfiling));
  }
  // Each call writes the secret into conf itself, so later code reads MonitorToken and the others
  // without caring where they came from. The first error stops the rest.
  if (auto e = readSecret(conf.MonitorToken, conf.MonitorTokenFile, "MonitorToken")) return e;
  if (auto e = readSecret(conf.ServiceToken, conf.ServiceTokenFile, "ServiceToken")) return e;
  if (auto e = readSecret(conf.PushToken, conf.PushTokenFile, "PushToken")) return e;
  return readSecret(conf.ChannelPassword, conf.ChannelPasswordFile, "ChannelPassword");
}

// The TLS keys fit together; their files are read by loadTls.
base::Error checkTls(const ServerConfig& conf) {
  // The switches are integers in the file, so a value such as 2 is refused here instead of
  // counting as on.
  for (auto [key, value] :
       {std::pair{"TlsRequired", conf.TlsRequired}, {"PushTls", conf.PushTls}}) {
    if (value != 0 && value != 1) {
      return base::Error::failed(fmt::format("{} must be 0 or 1, got {}", key, value));
    }
  }
  if (conf.TlsCertFile.empty() != conf.TlsKeyFile.empty()) {
    return base::Error::failed("TlsCertFile and TlsKeyFile go together: set both or neither");
  }
  // The pair was checked just above, so an empty TlsCertFile means that both are empty. When both
  // dependent keys are set, the message names TlsRequired.
  if (conf.TlsCertFile.empty() && (!conf.TlsClientCaFile.empty() || conf.TlsRequired != 0)) {
    return base::Error::failed(
        fmt::format("{} needs TlsCertFile and TlsKeyFile",
                    conf.TlsRequired != 0 ? "TlsRequired" : "TlsClientCaFile"));
  }
  if (!conf.PushTlsCaFile.empty() && conf.PushTls == 0) {
    return base::Error::failed("PushTlsCaFile is set but PushTls is 0");
  }
  return {};
}

}  // namespace

std::string configPath(std::string_view name) {
  return fmt::format("serviceconf/{}.json", name);
}

base::Result<ServerConfig> parseConfig(std::string_view text) {
  // Editors on some systems start a UTF-8 file with a byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Text that is not UTF-8 is refused whole: a value read from it could not
  // be written back as it was read (the JSON writer replaces such bytes).
  if (!rpc::json::validUtf8(text)) {
    return base::Error::failed("parse error: json: invalid UTF-8 in the configuration text");
  }
  // Keys are applied in document order, so of two spellings of one key the
  // later wins. A syntax error anywhere is reported, else the first type error.
  ServerConfig config;
  // The record starts from the member defaults, so an absent key and an explicit 0 can differ:
  // PushTimeoutMs is 10000 when absent and 0 when the file says 0.
  if (base::Error err = rpc::json::readRecord(
          text, config,
          {.wholeDocument = true, .syntaxPrefix = "parse error: ", .mismatch = &mismatchText})) {
    return err;
  }
  return config;
}

// The order of the checks decides which error is reported when several keys are wrong, since each
// one returns at once. Defaults that 0 or "" stand for are filled along the way, so the result is
// ready to use only after the last step.
base::Result<ServerConfig> loadConfig(std::string_view name) {
  const std::string path = configPath(name);
  base::Result<std::string> file = readWholeFile(path);
  if (!file) {
    return base::Error::failed(fmt::format("read config failed {} {}", path, file.error().text()));
  }
  base::Result<ServerConfig> parsed = parseConfig(*file);
  if (!parsed) {
    return base::Error::failed(
        fmt::format("Unmarshal config failed {} err:{}", path, parsed.error().text()));
  }
  // A reference into the result: what the checks below change is what the final return hands out.
  ServerConfig& config = *parsed;
  if (config.PushTimeoutMs < 0) {
    // A deadline already past would fail every push and drop every subscriber.
    return base::Error::failed(
        fmt::format("Unmarshal config failed {} err:PushTimeoutMs must not be negative, got {}",
                    path, config.PushTimeoutMs));
  }
  // 0 passes here and for PushTimeoutMs, and unlike the limits in checkLimits it is not replaced
  // by a default.
  if (config.StopTimeoutMs < 0) {
    return base::Error::failed(
        fmt::format("Unmarshal config failed {} err:StopTimeoutMs must not be negative, got {}",
                    path, config.StopTimeoutMs));
  }
  if (base::Error err = checkLimits(config)) {
    return base::Error::failed(fmt::format("Unmarshal config failed {} err:{}", path, err.text()));
  }
  // Kept out of checkLimits because 0 is an error for this key, not a request for the default.
  if (config.MaxSubscribers < 1) {
    return base::Error::failed(
        fmt::format("Unmarshal config failed {} err:MaxSubscribers must be at least 1, got {}",
                    path, config.MaxSubscribers));
  }
  if (base::Error err = checkEngine(config)) {
    return base::Error::failed(fmt::format("Unmarshal config failed {} err:{}", path, err.text()));
  }
  // checkTls runs only when checkAccess found nothing; either way err holds the error to report.
  if (base::Error err = checkAccess(config); err || (err = checkTls(config))) {
    return base::Error::failed(fmt::format("Unmarshal config failed {} err:{}", path, err.text()));
  }
  if (config.ConsulPort == 0) config.ConsulPort = kDefaultConsulPort;
  // For the name "notification" this gives "log/notification".
  if (config.LogPath.empty()) config.LogPath = fmt::format("log/{}", name);
  return parsed;
}

base::Error checkLimits(ServerConfig& config) {
  struct Key {
    const char* name;
    // A reference to the field, so the loop can fill a default in config although the table is
    // const.
    int64_t& value;
    int64_t zeroMeans;  // the default that 0 stands for
  };
  const Key keys[] = {
      {"MaxFrameBytes", config.MaxFrameBytes, kDefaultMaxFrameBytes},
      {"MaxConnections", config.MaxConnections, kDefaultMaxConnections},
      {"ClassifyTimeoutMs", config.ClassifyTimeoutMs, kDefaultClassifyTimeoutMs},
      {"BinaryIdleTimeoutMs", config.BinaryIdleTimeoutMs, 0},
      {"MaxPendingReplyBytes", config.MaxPendingReplyBytes, kDefaultMaxPendingReplyBytes},
      {"MaxBlockingCalls", config.MaxBlockingCalls, kDefaultMaxBlockingCalls},
      {"MaxInflating", config.MaxInflating, 0},
      {"HttpHeadTimeoutMs", config.HttpHeadTimeoutMs, kDefaultHttpHeadTimeoutMs},
      {"HttpBodyTimeoutMs", config.HttpBodyTimeoutMs, kDefaultHttpBodyTimeoutMs},
      {"HttpIdleTimeoutMs", config.HttpIdleTimeoutMs, kDefaultHttpIdleTimeoutMs},
      {"JsonRpcMaxRunningNotifications", config.JsonRpcMaxRunningNotifications,
       kDefaultJsonRpcMaxRunningNotifications},
      {"TlsHandshakeTimeoutMs", config.TlsHandshakeTimeoutMs, kDefaultTlsHandshakeTimeoutMs},
  };
  for (const Key& k : keys) {
    if (k.value < 0) {
      return base::Error::failed(fmt::format("{} must not be negative, got {}", k.name, k.value));
    }
    // A key whose zeroMeans is 0 keeps its 0, which has a meaning of its own; MaxFrameBytes 0
    // becomes 16777216.
    if (k.value == 0) k.value = k.zeroMeans;
  }
  // The length field of a frame cannot express more: 4294967295 passes, 4294967296 is refused.
  if (config.MaxFrameBytes > kMostFrameBytes) {
    return base::Error::failed(fmt::format("MaxFrameBytes must be at most {}, got {}",
                                           kMostFrameBytes, config.MaxFrameBytes));
  }
  return {};
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    // Without a comma substr takes the whole rest and text becomes empty, which ends the loop. " a
    // , ,b" gives "a" and "b": the middle item is only a blank and is dropped. Only spaces are
    // trimmed, not tabs.
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

std::string fatalLine(std::string_view message, const std::tm& now) {
  // std::tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 print as
  // 2024/01.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", now.tm_year + 1900,
                     now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, message);
}

base::Result<ServerConfig> Configure(std::string_view name, const RunOptions& options) {
  base::Result<ServerConfig> loaded = loadConfig(name);
  // Returns before setLogger, so a bad configuration leaves the current logger in place.
  if (!loaded) return loaded.error();
  ServerConfig config = std::move(*loaded);
  nflog::Options logOptions;
  logOptions.clock = options.clock;
  nflog::setLogger(nflog::New(config.LogLevel, config.FileLevel, config.LogPath, logOptions));
  const nflog::LocalClock& clock =
      options.clock ? options.clock : nflog::LocalClock(&nflog::localNow);
  // Replaces any LastHour from the file. Despite its name it holds a day of the month, the value
  // that LogFileRefresher later compares with today.
  config.LastHour = clock().tm_mday;
  return config;
}

base::Result<TlsSetup> loadTls(const ServerConfig& config) {
  TlsSetup setup;
  if (!config.TlsCertFile.empty()) {
    base::Result<std::shared_ptr<rpc::tls::ServerTls>> loaded =
        rpc::tls::ServerTls::load({config.TlsCertFile, config.TlsKeyFile, config.TlsClientCaFile});
    // An error here returns before the push context is tried, so a caller gets both parts or
    // neither.
    if (!loaded) return loaded.error();
    setup.server = std::move(*loaded);
  }
  if (config.PushTls != 0) {
    base::Result<std::shared_ptr<boost::asio::ssl::context>> made =
        rpc::tls::makeClientContext(config.PushTlsCaFile, "PushTlsCaFile");
    if (!made) return made.error();
    setup.push = std::move(*made);
  }
  return setup;
}

void exitFatal(const base::Error& error) {
  const std::string line = fatalLine(error.text(), nflog::localNow());
  // Written by length rather than as a format string, so a percent sign in the message prints as
  // it is.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Static destructors and atexit handlers still run; objects on the callers' stacks are not
  // destroyed.
  std::exit(1);
}

ServerConfig Run(std::string_view name) {
  base::Result<ServerConfig> configured = Configure(name);
  if (!configured.ok()) exitFatal(configured.error());
  return std::move(configured).value();
}

}  // namespace notification::config
