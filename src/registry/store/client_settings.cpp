/*
 * Overlays Consul's environment variables on a ClientSettings. Each variable is read through the
 * given lookup and replaces its field only when not empty, so values set before the call act as
 * defaults and values set after it win.
 */
#include "registry/store/client_settings.h"

#include <array>
#include <cstdlib>

#include "base/console.h"

namespace registry {

// getenv returns null for an unset variable, and building a string from null is undefined, hence
// the test.
std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Only exact spellings match: "yes" or "tRUE" gives nullopt, which is distinct from false.
std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

void applyEnvironment(ClientSettings& s, ClientKind kind, const EnvLookup& env,
                      const WarnSink& warn) {
  auto set = [&](const char* name, std::string& field) {
    if (std::string v = env(name); !v.empty()) field = std::move(v);
  };
  auto setBool = [&](const char* name, auto apply) {
    std::string v = env(name);
    if (v.empty()) return;
    if (auto b = parseBool(v)) {
      apply(*b);
    } else if (warn) {
      warn(std::string("could not parse ") + name);
    }
  };

  set("CONSUL_HTTP_ADDR", s.address);
  set("CONSUL_HTTP_TOKEN_FILE", s.tokenFile);
  set("CONSUL_HTTP_TOKEN", s.token);
  // Split at the first colon, so a password may contain colons: "user:a:b" gives user "user" and
  // password "a:b". Without a colon the whole text is the user.
  if (std::string auth = env("CONSUL_HTTP_AUTH"); !auth.empty()) {
    auto colon = auth.find(':');
    if (colon == std::string::npos) {
      s.auth = BasicAuth{auth, ""};
    } else {
      s.auth = BasicAuth{auth.substr(0, colon), auth.substr(colon + 1)};
    }
  }
  set("CONSUL_NAMESPACE", s.nameSpace);
  set("CONSUL_PARTITION", s.partition);
  if (kind == ClientKind::Store) return;

  setBool("CONSUL_HTTP_SSL", [&](bool on) {
    // A false value leaves the scheme as it was and does not switch back to http.
    if (on) s.scheme = "https";
  });
  setBool("CONSUL_HTTP_SSL_VERIFY", [&](bool on) { s.tls.verify = on; });
  set("CONSUL_TLS_SERVER_NAME", s.tls.serverName);
  set("CONSUL_CACERT", s.tls.caFile);
  set("CONSUL_CAPATH", s.tls.caPath);
  set("CONSUL_CLIENT_CERT", s.tls.certFile);
  set("CONSUL_CLIENT_KEY", s.tls.keyFile);
}

}  // namespace registry

namespace registry {

void warnToConsole(std::string_view line) {
  // Passed as an argument, not as the format, so a percent sign in the line is printed as it
  // stands.
  rpc::console::warnf("%s", line);
}

}  // namespace registry
