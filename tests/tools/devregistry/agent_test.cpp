/*
 * Checks how service definitions are parsed and how an agent tracks their checks, reaps services
 * that stay critical and ends sessions bound to a lost check. Definitions go through the JSON
 * parser, so its defaults and minimums apply in the agent tests too. No probe runs: results are
 * fed in through recordResult(), and time is moved by hand before reap() is called. The last test
 * links agent and store both ways, with the store asking for a check's status and the agent
 * reporting its loss.
 */
#include "agent.h"

#include <gtest/gtest.h>

#include "manual_clock.h"
#include "store.h"

namespace devreg {
namespace {

using namespace std::chrono_literals;

// The text is spliced in after a comma, so it must hold at least one JSON member and no trailing
// comma. A parse failure is recorded and yields an empty definition.
ServiceDefinition service(const std::string& checks) {
  auto def = parseServiceRegistration(R"({"ID":"web1","Name":"web","Port":80,)" + checks + "}");
  EXPECT_TRUE(def.ok()) << (def.ok() ? "" : def.error().text);
  return def.ok() ? def.value() : ServiceDefinition{};
}

// The 30s timeout is below the minimum and becomes 1 min, which is why the reaping test waits
// around 60 s.
const char* kTcpCheck =
    R"("Check":{"Interval":"5s","TCP":"127.0.0.1:80","DeregisterCriticalServiceAfter":"30s"})";

class AgentTest : public ::testing::Test {
 protected:
  // Must stay declared before agent, whose initializer uses it.
  testing::ManualClock clock;
  Agent agent{clock, "devregistry", "dc1"};
};

TEST_F(AgentTest, GeneratedCheckIdsAndMinimums) {
  auto def =
      service(R"("Check":{"TCP":"h:1","Interval":"100ms","DeregisterCriticalServiceAfter":"5s"},)"
              R"("Checks":[{"CheckID":"mine","TTL":"30s"}])");
  ASSERT_EQ(def.checks.size(), 2u);
  // With two checks the generated id carries the position; a lone check is plain service:web1, as
  // the other tests show.
  EXPECT_EQ(def.checks[0].id, "service:web1:1");
  EXPECT_EQ(def.checks[1].id, "mine");
  EXPECT_EQ(def.checks[0].intervalNs, 1'000'000'000);          // raised to 1 s
  EXPECT_EQ(def.checks[0].deregisterAfterNs, 60'000'000'000);  // raised to 1 min
  EXPECT_EQ(def.checks[1].type, "ttl");
}

TEST_F(AgentTest, CriticalServiceIsReapedAfterItsTimeout) {
  agent.registerService(service(kTcpCheck), false);
  // A new check starts out critical, so its timeout runs from registration: 59 s is still under 60
  // s.
  clock.advance(59s);
  EXPECT_TRUE(agent.reap().empty());

  // A pass resets the critical clock.
  agent.recordResult("service:web1", true, "TCP connect 127.0.0.1:80: Success");
  EXPECT_EQ(agent.checkStatus("service:web1"), "passing");
  clock.advance(30s);
  agent.recordResult("service:web1", false, "dial tcp 127.0.0.1:80: connect: connection refused");
  // The failure came at 89 s on the clock, so this is 148 s, or 59 s critical. The next step makes
  // it 61 s and the service is reaped.
  clock.advance(59s);
  EXPECT_TRUE(agent.reap().empty());
  clock.advance(2s);
  EXPECT_EQ(agent.reap(), std::vector<std::string>{"web1"});
  EXPECT_EQ(agent.servicesJson().size(), 0u);
  EXPECT_FALSE(agent.checkStatus("service:web1"));
  agent.recordResult("service:web1", true, "late probe");  // ignored
  EXPECT_TRUE(agent.tcpChecks().empty());
}

TEST_F(AgentTest, ReRegistrationKeepsCheckState) {
  agent.registerService(service(kTcpCheck), false);
  agent.recordResult("service:web1", true, "ok");
  agent.registerService(service(kTcpCheck), false);
  EXPECT_EQ(agent.checkStatus("service:web1"), "passing");
  EXPECT_EQ(agent.checksJson()["service:web1"]["Output"], "ok");

  // Checks missing from a re-registration stay unless asked to be replaced.
  agent.registerService(service(R"("Check":{"CheckID":"other","TTL":"10s"})"), false);
  EXPECT_TRUE(agent.checkStatus("service:web1"));
  // The true flag drops checks that the new definition does not name.
  agent.registerService(service(R"("Check":{"CheckID":"other","TTL":"10s"})"), true);
  EXPECT_FALSE(agent.checkStatus("service:web1"));
  EXPECT_TRUE(agent.checkStatus("other"));
}

TEST_F(AgentTest, FailingCheckEndsBoundSessions) {
  Store store(clock);
  store.setCheckLookup([this](const std::string& id) { return agent.checkStatus(id); });
  agent.setCheckLost([&store](const std::string& id) { store.invalidateSessionsOnCheck(id); });
  agent.registerService(service(kTcpCheck), false);

  SessionRequest req;
  req.checks = std::vector<std::string>{"service:web1"};
  EXPECT_FALSE(store.createSession(req).ok());  // still critical
  agent.recordResult("service:web1", true, "ok");
  const std::string id = store.createSession(req).value();
  agent.recordResult("service:web1", false, "refused");
  EXPECT_TRUE(store.sessionInfo(id).sessions.empty());

  agent.recordResult("service:web1", true, "ok");
  const std::string id2 = store.createSession(req).value();
  // Removing the service ends the session even though its check was passing.
  agent.deregisterService("web1");
  EXPECT_TRUE(store.sessionInfo(id2).sessions.empty());
}

}  // namespace
}  // namespace devreg
