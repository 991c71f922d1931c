/*
 * Checks the way from a JSON configuration file to settled settings. parseConfig turns text into a
 * ServerConfig; loadConfig reads the service's file under serviceconf, fills in defaults, checks
 * ranges and combinations and reads secret files; loadTls then loads the certificates that the
 * settings name, and Configure also installs the logger. Paths are relative, so tests that use
 * files create a TempCwd first and write each file before loading it. Many error texts are
 * compared whole, so a change of wording in the loader shows up here.
 */
#include "servers/micros/notification/config/conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "rpc/tls/test_certs.h"
#include "temp_cwd.h"

namespace notification::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseConfig, MatchesKeysInAnyCaseAndIgnoresUnknownOnes) {
  // "LogLevelX" begins like a known key and holds a number, so matching by prefix would end in a
  // type error for LogLevel. The nested object shows that unknown values of any shape are skipped.
  base::Result<ServerConfig> r = parseConfig(R"({
    "loglevel": "release", "FILELEVEL": "Debug", "logPath": "/var/log/n",
    "consulport": 8600, "CHANNELURL": "10.0.0.1:6379", "channelpassword": "pw",
    "redisdb": 3, "pushtimeoutms": 0, "lasthour": 7,
    "Unknown": {"nested": [1, 2]}, "LogLevelX": 5
  })");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->LogLevel, "release");
  EXPECT_EQ(r->FileLevel, "Debug");
  EXPECT_EQ(r->LogPath, "/var/log/n");
  EXPECT_EQ(r->ConsulPort, 8600);
  EXPECT_EQ(r->ChannelUrl, "10.0.0.1:6379");
  EXPECT_EQ(r->ChannelPassword, "pw");
  EXPECT_EQ(r->RedisDB, 3);
  // A zero that is written out is kept by the parser; it is not taken for a missing value.
  EXPECT_EQ(r->PushTimeoutMs, 0);
  EXPECT_EQ(r->LastHour, 7);
}

TEST(ParseConfig, LaterSpellingOfAKeyWinsAndNullKeepsTheDefault) {
  // Both spellings name one field, so the second in document order overwrites the first. A null
  // counts as if the key were absent.
  base::Result<ServerConfig> r = parseConfig(R"({"LogLevel": "debug", "LOGLEVEL": "release",
                                  "PushTimeoutMs": null, "LogPath": null})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->LogLevel, "release");
  EXPECT_EQ(r->PushTimeoutMs, kDefaultPushTimeoutMs);
  // The parser leaves LogPath empty; the "log/notification" default appears only after loadConfig.
  EXPECT_EQ(r->LogPath, "");
}

TEST(ParseConfig, RejectsValuesOfTheWrongTypeAndBadDocuments) {
  struct Case {
    const char* text;
    const char* error;  // a part of the error text
  };
  // Errors name the field as ServerConfig spells it, even when the key was written "consulport".
  // 2.0 is refused although it is a whole number, and 9223372036854775808 is one more than
  // INT64_MAX. With two type errors the first in the document is reported. The string with \x8f is
  // split in two because the following "e" is a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {R"({"LogLevel": 5})", "cannot unmarshal number 5 into field LogLevel of type string"},
      {R"({"consulport": "5500"})", "cannot unmarshal string into field ConsulPort of type int"},
      {R"({"RedisDB": 1.5})", "number 1.5 into field RedisDB of type int"},
      {R"({"RedisDB": 2.0})", "into field RedisDB of type int"},
      {R"({"ConsulPort": true})", "bool into field ConsulPort"},
      {R"({"ChannelUrl": ["a"]})", "array into field ChannelUrl"},
      {R"({"LastHour": 9223372036854775808})", "into field LastHour of type int"},
      {R"([1, 2])", "cannot unmarshal array"},
      {R"("text")", "cannot unmarshal string"},
      {R"({"LogLevel": "debug",})", "parse error"},
      {R"({} {})", "parse error"},
      {"", "parse error"},
      // Not UTF-8: a value read from it could not be written back unchanged.
      {"{\"LogLevel\": \"r\x8f\x8f"
       "elease\"}",
       "parse error"},
      // The whole document is read: a syntax error after a type error wins.
      {R"({"LogLevel": 5, "RedisDB": })", "parse error"},
      {R"({"RedisDB": "x", "LogLevel": 5})", "cannot unmarshal string into field RedisDB"},
  };
  for (const Case& c : cases) {
    base::Result<ServerConfig> r = parseConfig(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.text;
    // "[json.exception" is how the JSON library begins its own messages; they must not reach the
    // user in that form.
    EXPECT_THAT(r.error().text(), ::testing::Not(StartsWith("[json.exception"))) << c.text;
  }
}

TEST(ParseConfig, SkipsALeadingByteOrderMark) {
  // EF BB BF is the UTF-8 byte order mark. The escape ends at the brace, which is no hex digit, so
  // this literal needs no split.
  base::Result<ServerConfig> r = parseConfig("\xEF\xBB\xBF{\"RedisDB\": 4}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->RedisDB, 4);
}

TEST(ParseConfig, AcceptsTheWholeSignedRange) {
  // This is the largest value that fits; the next one up is refused in the table of bad values
  // above.
  base::Result<ServerConfig> r = parseConfig(R"({"LastHour": 9223372036854775807, "RedisDB": -1})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->LastHour, INT64_MAX);
  EXPECT_EQ(r->RedisDB, -1);
}

TEST(LoadConfig, EmptyObjectGetsTheDefaults) {
  TempCwd cwd;
  cwd.write("serviceconf/notification.json", "{}");
  base::Result<ServerConfig> r = loadConfig("notification");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ConsulPort, 5500);
  EXPECT_EQ(r->LogPath, "log/notification");
  // Both levels stay empty: loadConfig fills in no default for them.
  EXPECT_EQ(r->LogLevel, "");
  EXPECT_EQ(r->FileLevel, "");
  EXPECT_EQ(r->PushTimeoutMs, 10000);
  EXPECT_EQ(r->StopTimeoutMs, 10000);
  EXPECT_EQ(r->MaxSubscribers, 1000);
}

TEST(LoadConfig, ZeroConsulPortIsTheDefaultAndGivenValuesStay) {
  TempCwd cwd;
  // A port of 0 is treated as not given and becomes 5500, while the log path given beside it is
  // left alone.
  cwd.write("serviceconf/notification.json", R"({"ConsulPort": 0, "LogPath": "logs/x"})");
  base::Result<ServerConfig> r = loadConfig("notification");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ConsulPort, 5500);
  EXPECT_EQ(r->LogPath, "logs/x");

  // Each loadConfig reads the file again, so overwriting it is enough to test another value.
  cwd.write("serviceconf/notification.json", R"({"ConsulPort": 8700})");
  EXPECT_EQ(loadConfig("notification")->ConsulPort, 8700);
}

TEST(LoadConfig, ErrorTextsNameTheFile) {
  TempCwd cwd;
  // This has to run before the first write, while the file does not exist yet.
  EXPECT_EQ(loadConfig("notification").error().text(),
            "read config failed serviceconf/notification.json open "
            "serviceconf/notification.json: No such file or directory");

  cwd.write("serviceconf/notification.json", R"({"LogLevel": 1})");
  EXPECT_THAT(loadConfig("notification").error().text(),
              StartsWith("Unmarshal config failed serviceconf/notification.json err:json: "
                         "cannot unmarshal number"));

  // A value that parses but is out of range gets the same "Unmarshal config failed" prefix as a
  // type error, so the part after "err:" tells them apart.
  cwd.write("serviceconf/notification.json", R"({"PushTimeoutMs": -1})");
  EXPECT_EQ(loadConfig("notification").error().text(),
            "Unmarshal config failed serviceconf/notification.json err:PushTimeoutMs must not be "
            "negative, got -1");
  cwd.write("serviceconf/notification.json", R"({"stoptimeoutms": -5})");
  EXPECT_EQ(loadConfig("notification").error().text(),
            "Unmarshal config failed serviceconf/notification.json err:StopTimeoutMs must not be "
            "negative, got -5");
  // Zero is an error here, unlike ConsulPort, where it selects the default.
  cwd.write("serviceconf/notification.json", R"({"MaxSubscribers": 0})");
  EXPECT_EQ(loadConfig("notification").error().text(),
            "Unmarshal config failed serviceconf/notification.json err:MaxSubscribers must be at "
            "least 1, got 0");

  // A directory in place of the file can be opened but not read, which reaches the read error
  // instead of the open error tested first.
  std::filesystem::create_directories("serviceconf/other.json");
  EXPECT_THAT(loadConfig("other").error().text(),
              StartsWith("read config failed serviceconf/other.json read "));
}

TEST(LoadConfig, HttpBoundsHaveSafeDefaultsAndZeroMeansTheDefault) {
  TempCwd cwd;
  cwd.write("serviceconf/notification.json", "{}");
  base::Result<ServerConfig> r = loadConfig("notification");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->MaxFrameBytes, 16 * 1024 * 1024);
  EXPECT_EQ(r->HttpHeadTimeoutMs, 30000);
  EXPECT_EQ(r->HttpBodyTimeoutMs, 60000);
  EXPECT_EQ(r->HttpIdleTimeoutMs, 120000);
  EXPECT_EQ(r->JsonRpcMaxRunningNotifications, 32);

  // Every value differs from its default and from the others, so two fields that were mixed up
  // would show.
  cwd.write("serviceconf/notification.json",
            R"({"MaxFrameBytes": 1024, "HttpHeadTimeoutMs": 5, "HttpBodyTimeoutMs": 6,)"
            R"( "HttpIdleTimeoutMs": 7, "JsonRpcMaxRunningNotifications": 2})");
  r = loadConfig("notification");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->MaxFrameBytes, 1024);
  EXPECT_EQ(r->HttpHeadTimeoutMs, 5);
  EXPECT_EQ(r->HttpBodyTimeoutMs, 6);
  EXPECT_EQ(r->HttpIdleTimeoutMs, 7);
  EXPECT_EQ(r->JsonRpcMaxRunningNotifications, 2);

  // The five keys share one message pattern, so the expected text is built from the key; the trace
  // names the key that failed.
  for (const char* key : {"MaxFrameBytes", "HttpHeadTimeoutMs", "HttpBodyTimeoutMs",
                          "HttpIdleTimeoutMs", "JsonRpcMaxRunningNotifications"}) {
    SCOPED_TRACE(key);
    cwd.write("serviceconf/notification.json", std::string("{\"") + key + "\": -1}");
    EXPECT_EQ(loadConfig("notification").error().text(),
              std::string("Unmarshal config failed serviceconf/notification.json err:") + key +
                  " must not be negative, got -1");
  }
  // Zero stands for the default, as with the other serving limits.
  cwd.write("serviceconf/notification.json",
            R"({"HttpHeadTimeoutMs": 0, "JsonRpcMaxRunningNotifications": 0})");
  r = loadConfig("notification");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->HttpHeadTimeoutMs, 30000);
  EXPECT_EQ(r->JsonRpcMaxRunningNotifications, 32);
}

TEST(LoadConfig, EngineChoice) {
  TempCwd cwd;
  struct Case {
    const char* file;
    const char* engine;  // settled value; nullptr: a configuration error
    const char* prefix;
    const char* error;  // what the error says after "err:"
  };
  // Engine names match in any case and are stored in lower case, so "REDIS" settles as "redis".
  // EnginePrefix falls back to "notification". A sentinel address is a list of hosts followed by a
  // slash and the name of the primary; the last row leaves the name out and is refused.
  const Case cases[] = {
      {"{}", "memory", "notification", nullptr},
      {R"({"Engine": "Memory"})", "memory", "notification", nullptr},
      {R"({"engine": "REDIS", "ChannelUrl": "127.0.0.1:6379", "EnginePrefix": "eu1"})", "redis",
       "eu1", nullptr},
      {R"({"Engine": "redis", "ChannelUrl": "sentinel://10.0.0.1:26379,10.0.0.2:26379/main"})",
       "redis", "notification", nullptr},
      // Without Redis the memory engine needs no address.
      {R"({"Engine": "memory", "ChannelUrl": ""})", "memory", "notification", nullptr},
      {R"({"Engine": "disk"})", nullptr, nullptr,
       R"(Engine must be "memory" or "redis", got "disk")"},
      {R"({"Engine": "redis"})", nullptr, nullptr,
       R"(Engine "redis" needs ChannelUrl, the Redis address)"},
      {R"({"Engine": "redis", "ChannelUrl": "localhost"})", nullptr, nullptr,
       "redis address \"localhost\" is neither host:port nor sentinel://host:port,.../name"},
      {R"({"Engine": "redis", "ChannelUrl": "sentinel://10.0.0.1:26379"})", nullptr, nullptr,
       "sentinel address sentinel://10.0.0.1:26379 names no primary "
       "(sentinel://host:port,.../name)"},
  };
  for (const Case& c : cases) {
    cwd.write("serviceconf/notification.json", c.file);
    base::Result<ServerConfig> r = loadConfig("notification");
    // A null engine marks a row that must fail; only then is the error text of the row read, and
    // otherwise engine and prefix are compared.
    if (c.engine) {
      ASSERT_TRUE(r.ok()) << c.file << ": " << r.error().text();
      EXPECT_EQ(r->Engine, c.engine) << c.file;
      EXPECT_EQ(r->EnginePrefix, c.prefix) << c.file;
    } else {
      EXPECT_EQ(r.error().text(),
                std::string("Unmarshal config failed serviceconf/notification.json err:") + c.error)
          << c.file;
    }
  }
}

// Secrets come from the configuration itself or from the files that it
// names, never both; a file's line end is not part of the secret.
TEST(LoadConfig, SecretsComeFromFilesOrTheFileItself) {
  TempCwd cwd;
  // The files cover a line feed, no line end and CR LF, and all must give the bare secret. "empty"
  // has nothing left once its line end is removed, and "two" still has a line break inside.
  cwd.write("secrets/service", "svc-token\n");
  cwd.write("secrets/monitor", "mon-token");
  cwd.write("secrets/push", "push-token\r\n");
  cwd.write("secrets/redis", "redis-pw\n");
  cwd.write("secrets/empty", "\n");
  cwd.write("secrets/two", "a\nb\n");
  cwd.write("serviceconf/notification.json", R"({"ServiceTokenFile": "secrets/service",
    "MonitorTokenFile": "secrets/monitor", "PushTokenFile": "secrets/push",
    "ChannelPasswordFile": "secrets/redis"})");
  base::Result<ServerConfig> r = loadConfig("notification");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ServiceToken, "svc-token");
  EXPECT_EQ(r->MonitorToken, "mon-token");
  EXPECT_EQ(r->PushToken, "push-token");
  EXPECT_EQ(r->ChannelPassword, "redis-pw");
  // The file above does not set MonitorProfiling, and it loads as 1. Only 0 and 1 are accepted, as
  // the last row below shows.
  EXPECT_EQ(r->MonitorProfiling, 1);

  struct Case {
    const char* file;
    const char* error;
  };
  // The first two rows name files that exist and are readable, so what fails there is giving the
  // same secret twice, not the reading.
  const Case cases[] = {
      {R"({"ServiceToken": "x", "ServiceTokenFile": "secrets/service"})",
       "set ServiceToken or ServiceTokenFile, not both"},
      {R"({"ChannelPassword": "x", "ChannelPasswordFile": "secrets/redis"})",
       "set ChannelPassword or ChannelPasswordFile, not both"},
      {R"({"MonitorTokenFile": "secrets/none"})", "MonitorTokenFile: open secrets/none"},
      {R"({"PushTokenFile": "secrets/empty"})", "PushTokenFile: secrets/empty is empty"},
      {R"({"ServiceTokenFile": "secrets/two"})", "holds more than one line"},
      {R"({"MonitorProfiling": 2})", "MonitorProfiling must be 0 or 1, got 2"},
  };
  for (const Case& c : cases) {
    cwd.write("serviceconf/notification.json", c.file);
    base::Result<ServerConfig> bad = loadConfig("notification");
    EXPECT_THAT(bad.error().text(),
                StartsWith("Unmarshal config failed serviceconf/notification.json err:"))
        << c.file;
    // The prefix is checked apart from the cause, because some of these texts go on after the part
    // given in the table.
    EXPECT_THAT(bad.error().text(), HasSubstr(c.error)) << c.file;
  }
}

// TLS keys that do not fit together stop the start, and so do files that do
// not load; relative paths are taken from the working directory.
TEST(LoadConfig, TlsKeysFitTogetherAndTheirFilesLoad) {
  TempCwd cwd;
  // The server certificate is signed by this authority, so certificate, key and CA file form a set
  // that loads together.
  const test_certs::Pem ca = test_certs::authority("config ca");
  const test_certs::Pem server = test_certs::signedBy(ca, "server");
  cwd.write("tls/cert.pem", server.cert);
  cwd.write("tls/key.pem", server.key);
  cwd.write("tls/ca.pem", ca.cert);
  cwd.write("serviceconf/notification.json",
            R"({"TlsCertFile": "tls/cert.pem", "TlsKeyFile": "tls/key.pem",
    "TlsClientCaFile": "tls/ca.pem", "TlsRequired": 1, "PushTls": 1, "PushTlsCaFile": "tls/ca.pem"})");
  base::Result<ServerConfig> r = loadConfig("notification");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->TlsHandshakeTimeoutMs, kDefaultTlsHandshakeTimeoutMs);
  // loadConfig has only checked that the keys fit together; the PEM files are loaded here.
  base::Result<TlsSetup> tls = loadTls(*r);
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  // The server side asks for client certificates because TlsClientCaFile is set.
  EXPECT_TRUE(tls->server && tls->server->mutual());
  EXPECT_TRUE(tls->push);
  // Settings without any TLS key are no error: the load succeeds and both sides stay unset.
  base::Result<TlsSetup> none = loadTls(ServerConfig{});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->server || none->push) << "no TLS by default";

  struct Case {
    const char* file;
    const char* error;
  };
  // Each row breaks one rule about the keys, and the files named in it exist, so the error must
  // come from loadConfig's checks and not from loading a file.
  const Case cases[] = {
      {R"({"TlsCertFile": "tls/cert.pem"})", "TlsCertFile and TlsKeyFile go together"},
      {R"({"TlsKeyFile": "tls/key.pem"})", "TlsCertFile and TlsKeyFile go together"},
      {R"({"TlsClientCaFile": "tls/ca.pem"})", "TlsClientCaFile needs TlsCertFile"},
      {R"({"TlsRequired": 1})", "TlsRequired needs TlsCertFile"},
      {R"({"TlsRequired": 2})", "TlsRequired must be 0 or 1, got 2"},
      {R"({"PushTls": -1})", "PushTls must be 0 or 1, got -1"},
      {R"({"PushTlsCaFile": "tls/ca.pem"})", "PushTlsCaFile is set but PushTls is 0"},
      {R"({"TlsHandshakeTimeoutMs": -1})", "TlsHandshakeTimeoutMs must not be negative"},
  };
  for (const Case& c : cases) {
    cwd.write("serviceconf/notification.json", c.file);
    EXPECT_THAT(loadConfig("notification").error().text(), HasSubstr(c.error)) << c.file;
  }

  // The files themselves are read by loadTls; the key's bytes are never quoted.
  const std::string keyLine = server.key.substr(server.key.find('\n') + 1, 40);
  struct FileCase {
    // The settings are built in code and go straight to loadTls, without the checks of loadConfig.
    ServerConfig config;
    const char* error;
  };
  // The key file is given as the certificate too, so the error must name TlsCertFile and its path.
  ServerConfig swapped;
  swapped.TlsCertFile = "tls/key.pem";
  swapped.TlsKeyFile = "tls/key.pem";
  // Certificate and key are a valid pair here, so the missing CA file is the only thing that can
  // fail.
  ServerConfig missingCa;
  missingCa.TlsCertFile = "tls/cert.pem";
  missingCa.TlsKeyFile = "tls/key.pem";
  missingCa.TlsClientCaFile = "tls/none.pem";
  // No server certificate is set, which shows that the push side is loaded on its own.
  ServerConfig pushCa;
  pushCa.PushTls = 1;
  pushCa.PushTlsCaFile = "tls/cert.pem.none";
  for (const FileCase& c : {FileCase{swapped, "TlsCertFile tls/key.pem"},
                            FileCase{missingCa, "TlsClientCaFile tls/none.pem"},
                            FileCase{pushCa, "PushTlsCaFile tls/cert.pem.none"}}) {
    base::Result<TlsSetup> bad = loadTls(c.config);
    EXPECT_FALSE(bad.ok()) << c.error;
    EXPECT_THAT(bad.error().text(), HasSubstr(c.error));
    // keyLine holds the 40 characters after the first line of the PEM text, so finding it in the
    // error would mean that key data had leaked into it.
    EXPECT_THAT(bad.error().text(), ::testing::Not(HasSubstr(keyLine)));
  }
}

TEST(SplitList, ItemsWithoutBlanksOrEmptyOnes) {
  // Blanks are cut from both ends of an item and empty items are dropped, so ",," yields nothing
  // between "b" and "c".
  EXPECT_THAT(splitList(" a.example , b ,,c"), ::testing::ElementsAre("a.example", "b", "c"));
  EXPECT_TRUE(splitList("").empty());
  EXPECT_TRUE(splitList(" , ").empty());
}

TEST(FatalLine, HasTheDateHeaderAndOneLineFeed) {
  // The arguments are the day and the hour: 3 and 9 give 2024/01/03 09:05:03, the other parts
  // being fixed.
  std::tm t = fixedTime(3, 9);
  EXPECT_EQ(fatalLine("read config failed x", t), "2024/01/03 09:05:03 read config failed x\n");
}

TEST(Configure, InstallsTheConfiguredLoggerAndReplacesLastHour) {
  TempCwd cwd;
  // The 99 must not survive: Configure replaces LastHour with the day of the month from the clock,
  // 23 here, and not with the hour, 9.
  cwd.write("serviceconf/notification.json",
            R"({"LastHour": 99, "LogLevel": "release", "FileLevel": "debug"})");
  RunOptions options;
  // A fixed clock makes both the log file's name and the header of its lines predictable.
  options.clock = [] { return fixedTime(23, 9); };
  base::Result<ServerConfig> configured = Configure("notification", options);
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(configured->LastHour, 23);
  EXPECT_EQ(configured->ConsulPort, 5500);

  auto logger = nflog::gLogger.load();
  EXPECT_EQ(logger->consoleLevel(), nflog::LevelRelease);
  EXPECT_EQ(logger->fileLevel(), nflog::LevelDebug);
  // The console level is release and the file level debug, so this line passes only the file's
  // level.
  nflog::Debug("written to the file only");
  // The file is named by year, month, day and hour, 2024012309, while the line itself starts with
  // month, day and time.
  EXPECT_EQ(readFile("log/notification/2024012309.log"),
            "01-23 09:05:03[D]written to the file only\n");
  // The logger is shared by the whole process, so it is replaced before other tests run and log
  // through the one configured here.
  nflog::setLogger(nflog::New("", "", ""));
}

TEST(Configure, FailureLeavesTheLoggerAlone) {
  TempCwd cwd;
  auto before = nflog::gLogger.load();
  // The string in RedisDB is a type error, so Configure has to fail before it installs a logger.
  cwd.write("serviceconf/notification.json", R"({"ChannelUrl": "new", "RedisDB": "2"})");
  EXPECT_FALSE(Configure("notification").ok());
  EXPECT_EQ(nflog::gLogger.load(), before);
}

TEST(LoadConfig, ServingLimits) {
  TempCwd cwd;
  struct Case {
    const char* file;
    // The expected values after loading, in the order of the checks below. Rows with an error
    // leave them at 0, and they are not read.
    int64_t frameBytes, connections, classifyMs, idleMs, pendingBytes, blockingCalls;
    const char* error;  // what the error says after "err:"; nullptr when none
  };
  // Zero gives the default for every limit here; for BinaryIdleTimeoutMs that default is 0 itself.
  // 16 << 20 is 16777216 bytes and 4 << 20 is 4194304. MaxFrameBytes may reach 4294967295, the
  // largest unsigned 32-bit value, and one more is refused.
  const Case cases[] = {
      {"{}", 16 << 20, 20000, 10000, 0, 4 << 20, 256, nullptr},
      {R"({"MaxFrameBytes": 0, "MaxConnections": 0, "ClassifyTimeoutMs": 0,
           "BinaryIdleTimeoutMs": 0, "MaxPendingReplyBytes": 0, "MaxBlockingCalls": 0})",
       16 << 20, 20000, 10000, 0, 4 << 20, 256, nullptr},
      {R"({"maxframebytes": 1024, "MaxConnections": 5, "ClassifyTimeoutMs": 50,
           "BinaryIdleTimeoutMs": 60000, "MaxPendingReplyBytes": 4096, "MaxBlockingCalls": 8})",
       1024, 5, 50, 60000, 4096, 8, nullptr},
      {R"({"MaxFrameBytes": 4294967295})", 4294967295, 20000, 10000, 0, 4 << 20, 256, nullptr},
      {R"({"MaxFrameBytes": 4294967296})", 0, 0, 0, 0, 0, 0,
       "MaxFrameBytes must be at most 4294967295, got 4294967296"},
      {R"({"MaxConnections": -1})", 0, 0, 0, 0, 0, 0,
       "MaxConnections must not be negative, got -1"},
      {R"({"BinaryIdleTimeoutMs": -2})", 0, 0, 0, 0, 0, 0,
       "BinaryIdleTimeoutMs must not be negative, got -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    cwd.write("serviceconf/notification.json", c.file);
    base::Result<ServerConfig> r = loadConfig("notification");
    if (c.error) {
      EXPECT_EQ(
          r.error().text(),
          std::string("Unmarshal config failed serviceconf/notification.json err:") + c.error);
      // A failed load has no settings to compare, so the row ends here.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->MaxFrameBytes, c.frameBytes);
    EXPECT_EQ(r->MaxConnections, c.connections);
    EXPECT_EQ(r->ClassifyTimeoutMs, c.classifyMs);
    EXPECT_EQ(r->BinaryIdleTimeoutMs, c.idleMs);
    EXPECT_EQ(r->MaxPendingReplyBytes, c.pendingBytes);
    EXPECT_EQ(r->MaxBlockingCalls, c.blockingCalls);
  }
}

}  // namespace
}  // namespace notification::config
