#include "registry/store/agent_registration.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "registry/store/registry_client.h"
#include "stub_registry.h"

namespace registry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::StubRegistry;
using testing::StubReply;
using testing::StubRequest;

TEST(AgentRegistrationJson, MembersInOrderAndAnEmptyAddressLeftOut) {
  EXPECT_EQ(agentRegistrationJson({"notification_10.0.0.5_6123", "notification", 6123, "10.0.0.5"}),
            R"({"ID":"notification_10.0.0.5_6123","Name":"notification","Port":6123,)"
            R"("Address":"10.0.0.5","Check":{"Interval":"5s","Timeout":"10s",)"
            R"("TCP":"10.0.0.5:6123","DeregisterCriticalServiceAfter":"30s"},"Checks":null})");
  EXPECT_EQ(agentRegistrationJson({"notification__6417", "notification", 6417, ""}),
            R"({"ID":"notification__6417","Name":"notification","Port":6417,)"
            R"("Check":{"Interval":"5s","Timeout":"10s","TCP":":6417",)"
            R"("DeregisterCriticalServiceAfter":"30s"},"Checks":null})");
}

struct AgentRun {
  std::map<std::string, std::string> env;
  std::vector<std::string> lines, warnings;

  std::unique_ptr<RegistryClient> run(const std::string& address) {
    AgentOptions o;
    o.env = [this](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    o.warn = [this](std::string_view l) { warnings.emplace_back(l); };
    o.out = [this](std::string_view l) { lines.emplace_back(l); };
    return registerAgentService(
        address, {"notification_10.0.0.5_6123", "notification", 6123, "10.0.0.5"}, o);
  }
};

TEST(RegisterAgentService, SendsTheRecordWithTheConfiguredToken) {
  StubRegistry stub([](const StubRequest&) { return StubReply(200, ""); });
  AgentRun a;
  a.env = {{"CONSUL_HTTP_TOKEN", "agent-tok"},
           {"CONSUL_HTTP_ADDR", "10.9.9.9:1"},  // the given address wins
           {"CONSUL_PARTITION", "p1"}};
  ASSERT_NE(a.run(stub.address()), nullptr);
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/v1/agent/service/register?partition=p1");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("x-consul-token"), "agent-tok");
  EXPECT_EQ(reqs[0].body, agentRegistrationJson(
                              {"notification_10.0.0.5_6123", "notification", 6123, "10.0.0.5"}) +
                              "\n");
  EXPECT_THAT(a.lines, IsEmpty());
}

TEST(RegisterAgentService, ClientErrorsAreWrittenAndNothingIsSent) {
  AgentRun a;
  EXPECT_EQ(a.run("ftp://127.0.0.1:1"), nullptr);
  a.env = {{"CONSUL_CLIENT_CERT", "/c.pem"}};
  EXPECT_EQ(a.run("127.0.0.1:1"), nullptr);
  EXPECT_THAT(a.lines, ElementsAre("consul client error :  Unknown protocol scheme: ftp\n",
                                   "consul client error :  both client cert and client key must "
                                   "be provided\n"));
}

TEST(RegisterAgentService, SslSwitchesTheSameAddressToHttps) {
  AgentRun a;
  a.env = {{"CONSUL_HTTP_SSL", "true"}, {"CONSUL_HTTP_SSL_VERIFY", "maybe"}};
  // Nothing listens on port 1: the attempt fails and is not reported.
  auto client = a.run("127.0.0.1:1");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->baseUrl(), "https://127.0.0.1:1");
  EXPECT_TRUE(client->settings().tls.verify);
  EXPECT_THAT(a.warnings, ElementsAre("could not parse CONSUL_HTTP_SSL_VERIFY"));
  EXPECT_THAT(a.lines, IsEmpty());
}

// A TCP listener that never accepts: connections complete in its backlog and
// nothing ever answers on them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback address";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AgentClient, TlsHandshakeIsCutAtItsOwnLimit) {
  SilentListener silent;
  ClientSettings settings;
  settings.address = "https://" + silent.address();
  settings.tlsHandshakeTimeout = std::chrono::milliseconds(300);
  auto made = RegistryClient::create(settings, ClientKind::Agent);
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::unique_ptr<RegistryClient> client = std::move(*made);
  HttpRequest request;
  request.method = "GET";
  request.path = "/v1/agent/self";
  base::Error e = client->send(request).error();
  EXPECT_THAT(e.text(), ::testing::HasSubstr("TLS handshake timed out after 300 milliseconds"));
  EXPECT_EQ(e.kind(), base::Error::Kind::Disconnected);
}

TEST(SendAgentDeregistration, RemovesTheServiceByItsId) {
  StubRegistry stub([](const StubRequest& r) {
    return r.target.find("gone") == std::string::npos ? StubReply(200, "")
                                                      : StubReply(404, "Unknown service ID");
  });
  ClientSettings settings;
  settings.address = stub.address();
  auto made = RegistryClient::create(settings, ClientKind::Agent);
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::unique_ptr<RegistryClient> client = std::move(*made);
  EXPECT_TRUE(sendAgentDeregistration(*client, "notification_10.0.0.5_6123").ok());
  EXPECT_EQ(sendAgentDeregistration(*client, "gone").text(),
            "Unexpected response code: 404 (Unknown service ID)");
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/v1/agent/service/deregister/notification_10.0.0.5_6123");
}

}  // namespace
}  // namespace registry
