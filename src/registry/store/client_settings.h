// Settings of a registry client and how they are read from the environment.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "registry/store/registry_address.h"

namespace registry {

// Which client the settings are for: the key-value store's client speaks
// plain http and ignores the TLS variables; the agent client honours them.
enum class ClientKind { Store, Agent };

// Looks up an environment variable; an empty text counts as unset.
using EnvLookup = std::function<std::string(const char* name)>;
// Receives one whole diagnostic line (without line feed).
using WarnSink = std::function<void(std::string_view line)>;

// Reads the process environment.
std::string processEnv(const char* name);

struct TlsSettings {
  std::string serverName;
  std::string caFile;
  std::string caPath;
  std::string certFile;
  std::string keyFile;
  bool verify = true;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct ClientSettings {
  // host ":" port, optionally preceded by "http://", "https://" or
  // "unix://" (then followed by a socket path).
  std::string address = builtinRegistryAddress();
  std::string scheme = "http";
  std::string token;
  std::string tokenFile;
  std::optional<BasicAuth> auth;
  std::string nameSpace;
  std::string partition;
  TlsSettings tls;
  // The agent client's limit on a TLS handshake, counted from the moment the
  // TCP connection stands (the connect limit of 30 s bounds both together).
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
};

// Parses the boolean texts the environment may carry: "1", "t", "T",
// "TRUE", "true", "True" and their false counterparts.
std::optional<bool> parseBool(std::string_view text);

// Applies the registry variables of the environment that `kind` uses. A
// boolean that does not parse leaves its setting and warns "could not parse
// <variable>".
void applyEnvironment(ClientSettings& settings, ClientKind kind, const EnvLookup& env,
                      const WarnSink& warn);

}  // namespace registry

namespace registry {

// Default sink of the registry client's warnings: a warning line of the
// transport console.
void warnToConsole(std::string_view line);

}  // namespace registry
