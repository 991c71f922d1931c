/*
 * Checks how a service is announced to the agent and how a Registration ties that to the plug-in
 * on an RpcServer. One FakeKv stands in for both the key-value store and the agent, so a test can
 * tell from its request list what was sent and in which order. Starting a Registration writes the
 * base entry and then registers with the agent; the instance entry follows when the server
 * registers its service. If the plug-in cannot start, neither of the later steps takes place.
 */
#include "servers/micros/common/registry_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "console_capture.h"
#include "echo_service.h"
#include "fake_kv.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "registry/plugin/registry_plugin.h"
#include "servers/micros/common/address.h"

namespace common {
namespace {

using nftest::CapturedLog;
using registry::testing::ConsoleCapture;
using registry::testing::FakeKv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fixes the local address, so that request bodies and keys can be compared exactly, and replaces
// environment lookups and waits for both the store and the agent client.
RegistrySetup quietSetup() {
  RegistrySetup setup;
  setup.storeOptions.env = [](const char*) { return std::string(); };
  setup.storeOptions.sleep = [](std::chrono::milliseconds) {};
  setup.agentOptions.env = setup.storeOptions.env;
  setup.localIp = [] { return std::string("10.0.0.5"); };
  return setup;
}

// Keeps only requests whose path begins with the agent prefix, so the plug-in's key-value traffic
// does not disturb the comparison.
std::vector<std::string> agentRequests(const FakeKv& kv) {
  std::vector<std::string> out;
  for (const auto& r : kv.requests()) {
    if (r.target.rfind("/v1/agent/", 0) == 0) out.push_back(r.method + " " + r.target);
  }
  return out;
}

TEST(RegisterConsul, SendsTheRegistrationOnce) {
  FakeKv kv;
  auto agent = registerConsul(kv.address(), "notification", "notification_10.0.0.5_6123", 6123,
                              quietSetup());
  std::vector<registry::testing::StubRequest> sent;
  for (const auto& r : kv.requests()) sent.push_back(r);
  // Fatal, because the lines below index the first request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "PUT /v1/agent/service/register");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // Compared byte for byte, so the field order, the null Checks and the final newline are all part
  // of the expectation. The TCP target is the address and port joined by a colon.
  EXPECT_EQ(sent[0].body,
            "{\"ID\":\"notification_10.0.0.5_6123\",\"Name\":\"notification\",\"Port\":6123,"
            "\"Address\":\"10.0.0.5\",\"Check\":{\"Interval\":\"5s\",\"Timeout\":\"10s\",\"TCP\":"
            "\"10.0.0.5:6123\",\"DeregisterCriticalServiceAfter\":\"30s\"},\"Checks\":null}\n");
  EXPECT_NE(agent, nullptr);
}

TEST(RegisterConsul, WithoutAnAddressTheBodyLeavesItOut) {
  FakeKv kv;
  RegistrySetup setup = quietSetup();
  // With no address found, the Address field is left out altogether, while the check target keeps
  // its colon and becomes ":6417".
  setup.localIp = [] { return std::string(); };
  registerConsul(kv.address(), "notification", "notification__6417", 6417, setup);
  ASSERT_EQ(kv.requests().size(), 1u);
  EXPECT_EQ(kv.requests()[0].body,
            "{\"ID\":\"notification__6417\",\"Name\":\"notification\",\"Port\":6417,\"Check\":{"
            "\"Interval\":\"5s\",\"Timeout\":\"10s\",\"TCP\":\":6417\","
            "\"DeregisterCriticalServiceAfter\":\"30s\"},\"Checks\":null}\n");
}

TEST(RegisterConsul, AClientThatCannotBeCreatedIsReportedOnly) {
  RegistrySetup setup = quietSetup();
  std::string out;
  // Collects the client error that would otherwise go to the default output. The failure is
  // reported there and by the null result, not by an exception.
  setup.agentOptions.out = [&out](std::string_view line) { out += line; };
  EXPECT_EQ(registerConsul("ftp://127.0.0.1:1", "notification", "n", 6123, setup), nullptr);
  EXPECT_EQ(out, "consul client error :  Unknown protocol scheme: ftp\n");
}

TEST(Registration, AttachesThePluginRegistersWithTheAgentAndDeregistersAtItsEnd) {
  FakeKv kv;
  rpc::RpcServer server;
  // By the time this returns, the base entry is written and the agent has been told, but no
  // instance entry exists, since the server has no service yet.
  auto registration = Registration::start(server, "notification", "notification_10.0.0.5_6123",
                                          kv.address(), 6123, quietSetup());
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(kv.value("korvalen"), registry::kBaseMarker);
  EXPECT_THAT(agentRequests(kv), ElementsAre("PUT /v1/agent/service/register"));

  // The server's registration now writes the instance entry.
  registry::testing::Echo echo;
  EXPECT_TRUE(server.registerService("notification", echo.service(), "").ok());
  EXPECT_EQ(kv.value("korvalen/notification/tcp@10.0.0.5:6123"), "");
  EXPECT_EQ(kv.value("korvalen/notification"), "notification");

  // Its end takes the agent registration away, once, however it ends.
  (void)registration->deregister();  // the fake agent need not know the path
  // Destroying the registration after an explicit deregister must not send the request a second
  // time; the list below holds exactly one.
  registration.reset();
  EXPECT_THAT(agentRequests(kv),
              ElementsAre("PUT /v1/agent/service/register",
                          "PUT /v1/agent/service/deregister/notification_10.0.0.5_6123"));
}

TEST(Registration, AFailedStartLogsTheErrorAndRegistersNothing) {
  FakeKv kv;
  // Starting the plug-in needs a session for the base entry, so start fails before the agent is
  // contacted.
  kv.failSessions = true;
  CapturedLog log;
  ConsoleCapture console;
  rpc::RpcServer server;
  EXPECT_EQ(Registration::start(server, "notification", "notification_x", kv.address(), 6123,
                                quietSetup()),
            nullptr);
  EXPECT_THAT(agentRequests(kv), IsEmpty());
  // The same failure is reported twice, once in the log and once on the console, with a single
  // line in each.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("[R]"));
  EXPECT_THAT(log.lines()[0], HasSubstr(std::string(" ") + registry::kSessionFailure + "\n"));
  EXPECT_THAT(console.texts(), ElementsAre("ERROR: cannot create consul path korvalen: " +
                                           std::string(registry::kSessionFailure)));

  // No plug-in is attached: registering the service writes nothing.
  const size_t before = kv.requests().size();
  registry::testing::Echo echo;
  // The server stays usable after the failed start: the service registers normally, and the
  // unchanged request count shows that no plug-in took part.
  EXPECT_TRUE(server.registerService("notification", echo.service(), "").ok());
  EXPECT_EQ(kv.requests().size(), before);
}

}  // namespace
}  // namespace common
