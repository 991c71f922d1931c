#include "registry/store/client_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "registry/store/registry_client.h"

namespace registry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> warnings;

  EnvLookup lookup() {
    return [this](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }
  WarnSink sink() {
    return [this](std::string_view line) { warnings.emplace_back(line); };
  }
  ClientSettings apply(ClientKind kind) {
    ClientSettings s;
    applyEnvironment(s, kind, lookup(), sink());
    return s;
  }
};

TEST(ParseBool, AcceptsExactlyTheListedTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBool(f), false) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", " true", "2", "on"}) {
    EXPECT_EQ(parseBool(bad), std::nullopt) << bad;
  }
}

TEST(ApplyEnvironment, AgentReadsEveryVariable) {
  FakeEnv env;
  env.vars = {{"CONSUL_HTTP_ADDR", "10.1.1.1:8501"}, {"CONSUL_HTTP_TOKEN", "tok"},
              {"CONSUL_HTTP_AUTH", "user:pa:ss"},    {"CONSUL_HTTP_SSL", "true"},
              {"CONSUL_HTTP_SSL_VERIFY", "0"},       {"CONSUL_TLS_SERVER_NAME", "reg.local"},
              {"CONSUL_CACERT", "/ca.pem"},          {"CONSUL_CAPATH", "/cas"},
              {"CONSUL_CLIENT_CERT", "/c.pem"},      {"CONSUL_CLIENT_KEY", "/k.pem"},
              {"CONSUL_NAMESPACE", "ns1"},           {"CONSUL_PARTITION", "p1"}};
  ClientSettings s = env.apply(ClientKind::Agent);
  EXPECT_EQ(s.address, "10.1.1.1:8501");
  EXPECT_EQ(s.token, "tok");
  ASSERT_TRUE(s.auth);
  EXPECT_EQ(s.auth->user, "user");
  EXPECT_EQ(s.auth->password, "pa:ss");
  EXPECT_EQ(s.scheme, "https");
  EXPECT_FALSE(s.tls.verify);
  EXPECT_EQ(s.tls.serverName, "reg.local");
  EXPECT_EQ(s.tls.caFile, "/ca.pem");
  EXPECT_EQ(s.tls.caPath, "/cas");
  EXPECT_EQ(s.tls.certFile, "/c.pem");
  EXPECT_EQ(s.tls.keyFile, "/k.pem");
  EXPECT_EQ(s.nameSpace, "ns1");
  EXPECT_EQ(s.partition, "p1");
  EXPECT_THAT(env.warnings, IsEmpty());
}

TEST(ApplyEnvironment, StoreIgnoresTheTlsVariables) {
  FakeEnv env;
  env.vars = {{"CONSUL_HTTP_SSL", "true"},
              {"CONSUL_HTTP_SSL_VERIFY", "bogus"},
              {"CONSUL_CACERT", "/ca.pem"},
              {"CONSUL_HTTP_AUTH", "solo"}};
  ClientSettings s = env.apply(ClientKind::Store);
  EXPECT_EQ(s.scheme, "http");
  EXPECT_TRUE(s.tls.caFile.empty());
  EXPECT_THAT(env.warnings, IsEmpty());
  ASSERT_TRUE(s.auth);
  EXPECT_EQ(s.auth->user, "solo");
  EXPECT_EQ(s.auth->password, "");
}

TEST(ApplyEnvironment, UnparsableBooleanWarnsAndKeepsTheSetting) {
  FakeEnv env;
  env.vars = {{"CONSUL_HTTP_SSL", "yes"}, {"CONSUL_HTTP_SSL_VERIFY", "nope"}};
  ClientSettings s = env.apply(ClientKind::Agent);
  EXPECT_EQ(s.scheme, "http");
  EXPECT_TRUE(s.tls.verify);
  EXPECT_THAT(env.warnings, ElementsAre("could not parse CONSUL_HTTP_SSL",
                                        "could not parse CONSUL_HTTP_SSL_VERIFY"));
}

class ClientCreation : public ::testing::Test {
 protected:
  base::Error create(ClientSettings s, ClientKind kind = ClientKind::Agent) {
    auto made = RegistryClient::create(std::move(s), kind);
    if (!made) return made.error();
    client = std::move(*made);
    return {};
  }
  std::unique_ptr<RegistryClient> client;
};

TEST_F(ClientCreation, SchemeAndPathPrefixOfTheAddress) {
  struct Case {
    std::string address, baseUrl, prefix;
  } cases[] = {
      {"127.0.0.1:8500", "http://127.0.0.1:8500", ""},
      {"http://127.0.0.1:8500", "http://127.0.0.1:8500", ""},
      {"https://reg:8501/consul/api", "https://reg:8501", "/consul/api"},
      {"unix:///run/reg.sock", "http://localhost", ""},
  };
  for (const auto& c : cases) {
    ClientSettings s;
    s.address = c.address;
    ASSERT_TRUE(create(s).ok()) << c.address;
    EXPECT_EQ(client->baseUrl(), c.baseUrl) << c.address;
    EXPECT_EQ(client->pathPrefix(), c.prefix) << c.address;
  }
}

TEST_F(ClientCreation, RefusesUnknownSchemeAndHalfAClientCertificate) {
  ClientSettings s;
  s.address = "ftp://127.0.0.1:8500";
  EXPECT_EQ(create(s).text(), "Unknown protocol scheme: ftp");
  s = ClientSettings{};
  s.tls.certFile = "/c.pem";
  EXPECT_EQ(create(s).text(), "both client cert and client key must be provided");
  // The store client does not use TLS files at all.
  EXPECT_TRUE(create(s, ClientKind::Store).ok());
}

TEST_F(ClientCreation, TokenFileTakesPrecedenceAndMustBeReadable) {
  std::string path = ::testing::TempDir() + "registry_token_file";
  std::ofstream(path) << "  file-token\n";
  ClientSettings s;
  s.token = "env-token";
  s.tokenFile = path;
  ASSERT_TRUE(create(s).ok());
  EXPECT_EQ(client->settings().token, "file-token");

  std::ofstream(path) << " \n";  // blank: the other token stays
  ASSERT_TRUE(create(s).ok());
  EXPECT_EQ(client->settings().token, "env-token");
  std::remove(path.c_str());

  s.tokenFile = "/nonexistent/token";
  EXPECT_EQ(create(s).text(),
            "Error loading token file /nonexistent/token : open /nonexistent/token: no such file "
            "or directory");
}

}  // namespace
}  // namespace registry
