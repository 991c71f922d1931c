// The notification service's configuration file and the set-up it drives:
// the configured logger and the day-by-day switch of its log file.
//
//   config::ServerConfig conf = config::Run("notification");  // serviceconf/notification.json
//   config::LogFileRefresher logFiles(conf.LogPath, conf.LastHour);
//   logFiles.start();
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/result.h"
#include "log/file_writer.h"
#include "rpc/tls/server_tls.h"

namespace notification::config {

inline constexpr int64_t kDefaultConsulPort = 5500;
inline constexpr int64_t kDefaultPushTimeoutMs = 10000;
inline constexpr int64_t kDefaultStopTimeoutMs = 10000;
// Bounds that peers of the HTTP doors and the monitor are held to.
inline constexpr int64_t kDefaultHttpHeadTimeoutMs = 30'000;
inline constexpr int64_t kDefaultHttpBodyTimeoutMs = 60'000;
inline constexpr int64_t kDefaultHttpIdleTimeoutMs = 120'000;
inline constexpr int64_t kDefaultJsonRpcMaxRunningNotifications = 32;
inline constexpr int64_t kDefaultMaxSubscribers = 1000;
// Where the online users and subscribers live: this process only, or a
// Redis shared by every instance.
inline constexpr std::string_view kEngineMemory = "memory";
inline constexpr std::string_view kEngineRedis = "redis";
inline constexpr std::string_view kDefaultEnginePrefix = "notification";
// Serving limits: what one peer may take from the service port.
inline constexpr int64_t kDefaultMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr int64_t kMostFrameBytes = 0xFFFFFFFF;  // a frame's length field
inline constexpr int64_t kDefaultMaxConnections = 20000;
inline constexpr int64_t kDefaultClassifyTimeoutMs = 10000;
inline constexpr int64_t kDefaultMaxPendingReplyBytes = 4 * 1024 * 1024;
inline constexpr int64_t kDefaultMaxBlockingCalls = 256;
inline constexpr int64_t kDefaultTlsHandshakeTimeoutMs = 10000;

// One field per configuration key; the file's keys match the field names in
// any letter case.
struct ServerConfig {
  std::string LogLevel;    // console level; "" is debug
  std::string FileLevel;   // file level; "" is debug (and hour-stamped file names)
  std::string LogPath;     // log directory; "" becomes "log/<name>"
  int64_t LastHour = 0;    // day of the month of the current log file; set at start
  int64_t ConsulPort = 0;  // local registry agent port; 0 becomes 5500
  std::string ChannelUrl;  // Redis "host:port", or "sentinel://host:port,.../primaryname"
  std::string ChannelPassword;
  int64_t RedisDB = 0;
  // Deadline of each push to a subscriber, in milliseconds; 0 waits without
  // limit. Absent from the file: kDefaultPushTimeoutMs.
  int64_t PushTimeoutMs = kDefaultPushTimeoutMs;
  // How long a stop (SIGTERM, SIGINT) waits for the calls in flight, in
  // milliseconds. Absent from the file: kDefaultStopTimeoutMs.
  int64_t StopTimeoutMs = kDefaultStopTimeoutMs;
  // kEngineMemory ("" too) or kEngineRedis, in any letter case; loadConfig
  // leaves it in lower case.
  std::string Engine;
  // Begins every Redis key of the engine; "" becomes kDefaultEnginePrefix.
  std::string EnginePrefix;
  // Serving limits (docs/server.md, docs/http.md). Negative is an error; 0
  // is the default, except BinaryIdleTimeoutMs, where 0 never closes.
  int64_t MaxFrameBytes = kDefaultMaxFrameBytes;  // frames and HTTP bodies; at most kMostFrameBytes
  int64_t MaxConnections = kDefaultMaxConnections;
  int64_t ClassifyTimeoutMs = kDefaultClassifyTimeoutMs;
  int64_t BinaryIdleTimeoutMs = 0;
  int64_t MaxPendingReplyBytes = kDefaultMaxPendingReplyBytes;
  int64_t MaxBlockingCalls = kDefaultMaxBlockingCalls;
  int64_t MaxInflating = 0;  // compressed payloads inflated at once; 0: half the cores
  // HTTP doors and monitor: the head must arrive within HttpHeadTimeoutMs
  // of its first byte, then the body within HttpBodyTimeoutMs; a kept-alive
  // connection idle for HttpIdleTimeoutMs is closed.
  int64_t HttpHeadTimeoutMs = kDefaultHttpHeadTimeoutMs;
  int64_t HttpBodyTimeoutMs = kDefaultHttpBodyTimeoutMs;
  int64_t HttpIdleTimeoutMs = kDefaultHttpIdleTimeoutMs;
  // JSON-RPC notifications of one connection still running; at the bound
  // its next request waits.
  int64_t JsonRpcMaxRunningNotifications = kDefaultJsonRpcMaxRunningNotifications;
  // How many subscribers may be listed (over every instance with the Redis
  // engine); a Subscribe of a new name beyond it is refused. At least 1.
  // Absent from the file: kDefaultMaxSubscribers.
  int64_t MaxSubscribers = kDefaultMaxSubscribers;
  // AUTH on each Sentinel connection of a sentinel:// ChannelUrl when the
  // password is not empty (with the user when that is not empty either).
  std::string SentinelUser;
  std::string SentinelPassword;

  // Who may call and who may look (docs/operations.md, "Security").
  // Host name or IP address the service port / the monitor listens on; ""
  // is every interface, IPv4 and IPv6.
  std::string ServiceAddress;
  std::string MonitorAddress;
  // Names (comma-separated) that the monitor answers to in a request's Host
  // besides its own addresses, when it listens beyond loopback.
  std::string MonitorHosts;
  // 0 turns the monitor's /debug/pprof/ paths off.
  int64_t MonitorProfiling = 1;
  // Shared secrets; "" checks nothing / sends nothing. Each may instead come
  // from the file that its ...File key names (one line; a relative path from
  // the working directory), never both.
  std::string MonitorToken;  // every monitor path but /healthz
  std::string ServiceToken;  // every call on the service port
  std::string PushToken;     // sent with the service's own calls
  std::string MonitorTokenFile;
  std::string ServiceTokenFile;
  std::string PushTokenFile;
  std::string ChannelPasswordFile;

  // TLS, off while TlsCertFile is "": PEM files, a relative path from the
  // working directory. The key may be a credential of the unit like the
  // secrets above. Reloaded on SIGHUP.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsClientCaFile;  // mutual TLS: clients show a certificate it signed
  int64_t TlsRequired = 0;      // 1: a connection that does not begin TLS is closed
  // A handshake not done within it closes the connection; 0 is the default.
  int64_t TlsHandshakeTimeoutMs = kDefaultTlsHandshakeTimeoutMs;
  int64_t PushTls = 0;        // 1: the pushes to subscribers go over TLS
  std::string PushTlsCaFile;  // the subscribers' authority; "": the system's
};

NF_RECORD(ServerConfig, "config.ServerConfig", LogLevel, FileLevel, LogPath, LastHour, ConsulPort,
          ChannelUrl, ChannelPassword, RedisDB, PushTimeoutMs, StopTimeoutMs, Engine, EnginePrefix,
          MaxFrameBytes, MaxConnections, ClassifyTimeoutMs, BinaryIdleTimeoutMs,
          MaxPendingReplyBytes, MaxBlockingCalls, HttpHeadTimeoutMs, HttpBodyTimeoutMs,
          HttpIdleTimeoutMs, JsonRpcMaxRunningNotifications, MaxSubscribers, SentinelUser,
          SentinelPassword, ServiceAddress, MonitorAddress, MonitorHosts, MonitorProfiling,
          MonitorToken, ServiceToken, PushToken, MonitorTokenFile, ServiceTokenFile, PushTokenFile,
          ChannelPasswordFile, TlsCertFile, TlsKeyFile, TlsClientCaFile, TlsRequired,
          TlsHandshakeTimeoutMs, PushTls, PushTlsCaFile, MaxInflating)

// "serviceconf/<name>.json", relative to the working directory.
std::string configPath(std::string_view name);

// Decodes one JSON document into a configuration that starts from the
// defaults. Unknown keys are ignored and null leaves a field as it is; a
// value of another JSON type than its field's is an error.
base::Result<ServerConfig> parseConfig(std::string_view text);

// Reads and decodes the named service's file, checks it, fills the zero
// defaults (ConsulPort, LogPath, Engine, EnginePrefix) and reads the secrets
// that ...File keys name into their keys. The error text is the
// whole message that start-up reports, beginning "read config failed" or
// "Unmarshal config failed".
base::Result<ServerConfig> loadConfig(std::string_view name);

// Checks the serving limits and fills their zero defaults; the error names
// the key.
base::Error checkLimits(ServerConfig& config);

// The comma-separated items of a list key (MonitorHosts), without the blanks
// around them; empty items are dropped.
std::vector<std::string> splitList(std::string_view text);

// "YYYY/MM/DD hh:mm:ss " before `message`, ending in a line feed.
std::string fatalLine(std::string_view message, const std::tm& now);

struct RunOptions {
  nflog::LocalClock clock;  // empty: the system clock
};

// The TLS certificate holder of the service's ports (null when TlsCertFile
// is ""), after the files were read and checked; the error names the key
// and the file, never what the key file holds. The same for the pushes'
// client context when PushTls is 1.
struct TlsSetup {
  std::shared_ptr<rpc::tls::ServerTls> server;
  std::shared_ptr<boost::asio::ssl::context> push;
};
base::Result<TlsSetup> loadTls(const ServerConfig& config);

// Writes the fatal start-up message to standard error and ends the process
// with status 1.
[[noreturn]] void exitFatal(const base::Error& error);

// Loads the configuration and installs the configured logger; LastHour is
// today's day of the month, the day of the log file opened. The error (the
// fatal message) leaves the logger untouched.
base::Result<ServerConfig> Configure(std::string_view name, const RunOptions& options = {});

// Configure for start-up: a configuration that cannot be read or decoded
// ends the process with status 1, its message on standard error. Start-up
// owns what it returns; nothing changes it afterwards.
ServerConfig Run(std::string_view name);

}  // namespace notification::config
