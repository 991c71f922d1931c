/*
 * Drives a RegistryPlugin against a FakeKv and checks the requests it sends, the entries it leaves
 * and the console lines it prints. The upkeep thread is switched off, so an entry changes only
 * through direct calls and explicit ticks, and the meters run on a manual clock, which makes the
 * rates exact. An instance entry starts out as its registration metadata, and a tick merges the
 * figures into it. A tick that finds the entry gone writes the metadata again and leaves the
 * figures to the next one.
 */
#include "registry/plugin/registry_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "console_capture.h"
#include "fake_kv.h"
#include "manual_meter_clock.h"

namespace registry::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kAddress = "tcp@10.0.0.5:6123";
// The key is base path, service name and service address joined by slashes. It is built from
// kAddress during static initialisation, so it has to stay below it.
const std::string kInstance = "korvalen/notification/" + kAddress;
const std::string kFlagsParam = "flags=" + std::to_string(kLockFlags);

// Settings that keep a test independent of its surroundings: environment lookups are replaced,
// waits return at once, and no thread ticks behind the test's back.
RegistryPluginSettings settingsFor(std::string registryAddress) {
  RegistryPluginSettings s;
  s.serviceAddress = kAddress;
  s.registryAddresses = {std::move(registryAddress)};
  s.basePath = "korvalen";
  s.updateInterval = 10s;
  s.storeOptions.env = [](const char*) { return std::string(); };
  s.storeOptions.sleep = [](std::chrono::milliseconds) {};
  s.upkeepThread = false;
  return s;
}

// Without metrics both the meters and the upkeep figures stay null in the settings, though the
// fixture still owns them, so a test can check that they were left untouched.
struct Fixture {
  explicit Fixture(std::string basePath = "korvalen", bool withMetrics = true) {
    RegistryPluginSettings s = settingsFor(kv.address());
    s.basePath = std::move(basePath);
    if (withMetrics) {
      s.metrics = metrics;
      s.upkeepFigures = upkeep;
    }
    plugin = std::make_unique<RegistryPlugin>(std::move(s));
  }
  // The plug-in goes first, while the registry, meters and figures it uses still exist.
  ~Fixture() { plugin.reset(); }

  FakeKv kv;
  std::shared_ptr<ManualMeterClock> clock = std::make_shared<ManualMeterClock>();
  std::shared_ptr<MetricsRegistry> metrics = std::make_shared<MetricsRegistry>(clock);
  ::metrics::Registry figures;
  // Takes the figures registry in its constructor, so it must be declared after it.
  std::shared_ptr<UpkeepFigures> upkeep = std::make_shared<UpkeepFigures>(figures);
  std::unique_ptr<RegistryPlugin> plugin;
};

std::string kvPut(const std::string& key) {
  return "PUT /v1/kv/" + key + "?" + kFlagsParam;
}

// The requests of a put with a lifetime on an entry nobody holds yet.
std::vector<std::string> heldPut(const std::string& key) {
  // The entry is read, a session is created and takes the lock, and only then is the value
  // written. The acquire and renew items stop where the session ID would follow, since that
  // differs from run to run.
  return {"GET /v1/kv/" + key,
          "PUT /v1/session/create",
          "GET /v1/kv/" + key + "?wait=15000ms",
          "PUT /v1/kv/" + key + "?acquire=",
          "PUT /v1/session/renew/",
          kvPut(key)};
}

// Requests without the reads of the entries (which the session watchers
// also make) and with session IDs cut off, for comparison with heldPut.
std::vector<std::string> writes(const FakeKv& kv) {
  std::vector<std::string> out;
  for (std::string s : kv.sent()) {
    // Only reads carrying this parameter are dropped. The plain reads that belong to a held put
    // stay in the list and are compared.
    if (s.find("consistent=") != std::string::npos) continue;
    // Cuts right after the 8 characters of "acquire="; the next line does the same for the 6 of
    // "renew/".
    if (size_t at = s.find("acquire="); at != std::string::npos) s.resize(at + 8);
    if (size_t at = s.find("renew/"); at != std::string::npos) s.resize(at + 6);
    out.push_back(s);
  }
  return out;
}

TEST(RegistryPlugin, StartWritesTheBaseEntryWithALifetime) {
  Fixture f;
  ASSERT_TRUE(f.plugin->start().ok());
  EXPECT_EQ(writes(f.kv), heldPut("korvalen"));
  EXPECT_EQ(f.kv.value("korvalen"), kBaseMarker);
  EXPECT_EQ(std::string(kBaseMarker).size(), 9u);
  // Interval 10 s, expiry 0 (becomes 10 s): lifetime 20 s, session TTL 10 s.
  for (const auto& r : f.kv.requests()) {
    // The loop would pass if no session had been created, but the comparison with heldPut above
    // already requires that request.
    if (r.target == "/v1/session/create") {
      // With the delete behaviour the registry removes the entries a session holds when that
      // session ends, so an instance that stops renewing disappears by itself.
      EXPECT_EQ(r.body, "{\"Behavior\":\"delete\",\"LockDelay\":\"1ms\",\"TTL\":\"10s\"}\n");
    }
  }
}

// A base path given with a leading "/" yields the same keys.
TEST(RegistryPlugin, RegisterWritesBaseServiceAndInstanceEntries) {
  for (const std::string base : {"korvalen", "/korvalen"}) {
    SCOPED_TRACE(base);
    Fixture f(base);
    ASSERT_TRUE(f.plugin->start().ok());
    // start() has already sent requests of its own, so only those after this point are compared.
    const size_t before = writes(f.kv).size();
    ASSERT_TRUE(f.plugin->registerService("notification", "").ok());
    // The base and service entries are written plainly here, without creating a session; only the
    // instance entry goes through the full held sequence.
    std::vector<std::string> expected = {kvPut("korvalen"), kvPut("korvalen/notification")};
    for (const auto& r : heldPut(kInstance)) expected.push_back(r);
    const auto all = writes(f.kv);
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), expected);
    EXPECT_EQ(f.kv.value("korvalen/notification"), "notification");
    EXPECT_EQ(f.kv.value(kInstance), "");
    EXPECT_THAT(f.plugin->registeredNames(), ElementsAre("notification"));
    for (const auto& r : f.kv.requests()) {
      if (r.method == "PUT" && r.target.rfind("/v1/kv/", 0) == 0) {
        EXPECT_THAT(r.target, HasSubstr(kFlagsParam));
      }
    }
  }
}

TEST(RegistryPlugin, EmptyNamesAreRefusedWithoutSending) {
  Fixture f;
  // A name of nothing but whitespace counts as empty too.
  for (const std::string name : {"", " \t\n"}) {
    base::Error err = f.plugin->registerService(name, "");
    EXPECT_EQ(err.text(), "Register service `name` can't be empty");
  }
  EXPECT_THAT(f.kv.sent(), IsEmpty());
  // Unregistering with nothing registered sends nothing either.
  EXPECT_TRUE(f.plugin->unregisterService("notification").ok());
  EXPECT_THAT(f.kv.sent(), IsEmpty());
  // Unregistering succeeded above without sending because nothing was registered, so a name is
  // recorded before the blank one is tried.
  ASSERT_TRUE(f.plugin->registerService("notification", "").ok());
  EXPECT_EQ(f.plugin->unregisterService(" ").text(), "Unregister service `name` can't be empty");
}

TEST(RegistryPlugin, FailedInstanceWriteLeavesTheNameUnrecorded) {
  Fixture f;
  ConsoleCapture console;
  // Only session creation fails. The base and service entries are written without one, so the
  // first error comes at the instance entry.
  f.kv.failSessions = true;
  base::Error err = f.plugin->registerService("notification", "");
  EXPECT_EQ(err.text(), kSessionFailure);
  EXPECT_THAT(f.plugin->registeredNames(), IsEmpty());
  EXPECT_THAT(console.texts(), ElementsAre("ERROR: cannot create consul path " + kInstance + ": " +
                                           kSessionFailure));
  // The upkeep has nothing to write for it.
  f.kv.failSessions = false;
  // A tick works from the recorded names, so with none recorded it must not send a single request.
  const size_t before = f.kv.sent().size();
  f.plugin->tick();
  EXPECT_EQ(f.kv.sent().size(), before);
}

TEST(RegistryPlugin, UnregisterDeletesTheInstanceEntry) {
  Fixture f;
  ASSERT_TRUE(f.plugin->registerService("notification", "").ok());
  ASSERT_TRUE(f.plugin->registerService("notification", "").ok());
  // Names are recorded once per registration, duplicates included; the single unregistration below
  // removes both.
  EXPECT_THAT(f.plugin->registeredNames(), ElementsAre("notification", "notification"));
  ASSERT_TRUE(f.plugin->unregisterService("notification").ok());
  EXPECT_FALSE(f.kv.has(kInstance));
  EXPECT_TRUE(f.kv.has("korvalen/notification"));
  EXPECT_EQ(f.kv.sent().back(), "DELETE /v1/kv/" + kInstance);
  EXPECT_THAT(f.plugin->registeredNames(), IsEmpty());
}

TEST(RegistryPlugin, UnregisterOfAGoneEntryFailsAndKeepsTheName) {
  Fixture f;
  ConsoleCapture console;
  ASSERT_TRUE(f.plugin->registerService("notification", "").ok());
  f.kv.erase(kInstance);
  EXPECT_EQ(f.plugin->unregisterService("notification").text(), kKeyNotFound);
  EXPECT_THAT(console.texts(),
              ElementsAre("ERROR: cannot remove consul path " + kInstance + ": " + kKeyNotFound));
  // Only a successful delete drops the name, so after a failed one it is still recorded.
  EXPECT_THAT(f.plugin->registeredNames(), ElementsAre("notification"));
}

TEST(RegistryPlugin, TickReplacesFiguresAndKeepsOtherKeysSorted) {
  Fixture f;
  // The metadata holds a stale calls value, unsorted keys and a repeated key. The tick must
  // replace the first, sort the second and keep y before x in the third.
  ASSERT_TRUE(f.plugin->registerService("notification", "group=a&calls=9&tag=y&tag=x").ok());
  f.plugin->tick();
  EXPECT_EQ(f.kv.value(kInstance), "calls=0.00&connections=0.00&group=a&tag=y&tag=x");

  // The hooks count: 30 calls and 3 connections over the 60 s since the
  // meters were created at the first tick.
  rpc::CallContext ctx;
  base::RecordRef arg{};
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(f.plugin->callStarting(ctx, "s", "M", arg).ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.plugin->connectionAccepted(rpc::ConnectionInfo{}));
  f.clock->advance(60s);
  // The rates are recomputed at 60 s: 30 / 60 gives 0.50 and 3 / 60 gives 0.05.
  f.metrics->refreshAll();
  f.plugin->tick();
  EXPECT_EQ(f.kv.value(kInstance), "calls=0.50&connections=0.05&group=a&tag=y&tag=x");
}

TEST(RegistryPlugin, WithoutMetricsTheTickAddsNoFigures) {
  Fixture f("korvalen", /*withMetrics=*/false);
  ASSERT_TRUE(f.plugin->registerService("notification", "b=2&a=1&bad=%zz").ok());
  rpc::CallContext ctx;
  base::RecordRef arg{};
  EXPECT_TRUE(f.plugin->callStarting(ctx, "s", "M", arg).ok());
  f.plugin->tick();
  // Even with no figures to merge, the tick decodes and re-encodes the value, which sorts the keys
  // and drops the piece that cannot be decoded.
  EXPECT_EQ(f.kv.value(kInstance), "a=1&b=2");
  EXPECT_EQ(f.upkeep->ticks(), 0u);  // without a place to count in, nothing is
}

TEST(RegistryPlugin, AMissingInstanceEntryIsRecreatedThenGetsItsFigures) {
  Fixture f;
  ConsoleCapture console;
  ASSERT_TRUE(f.plugin->registerService("notification", "group=a").ok());
  f.kv.erase(kInstance);
  f.plugin->tick();
  // The store no longer has the value, so it comes from the metadata the plug-in kept at
  // registration. No figures are added in this tick.
  EXPECT_EQ(f.kv.value(kInstance), "group=a");
  EXPECT_THAT(console.texts(), ElementsAre("WARN : can't get data of node: " + kInstance +
                                           ", will re-create, because of " + kKeyNotFound));
  f.plugin->tick();
  EXPECT_EQ(f.kv.value(kInstance), "calls=0.00&connections=0.00&group=a");
}

TEST(RegistryPlugin, ARecreateThatFailsIsReportedAndRetriedNextTick) {
  Fixture f;
  ConsoleCapture console;
  ASSERT_TRUE(f.plugin->registerService("notification", "").ok());
  f.kv.erase(kInstance);
  f.kv.failSessions = true;
  f.plugin->tick();
  EXPECT_FALSE(f.kv.has(kInstance));
  EXPECT_THAT(console.texts(), ElementsAre(HasSubstr("WARN : can't get data of node"),
                                           "ERROR: cannot re-create consul path " + kInstance +
                                               ": " + kSessionFailure));
  f.kv.failSessions = false;
  f.plugin->tick();
  // Recreating the entry is all this tick does, so the empty metadata is back without figures.
  EXPECT_EQ(f.kv.value(kInstance), "");
  // Both ticks are counted, the first as failed, in both readings.
  EXPECT_THAT(f.figures.prometheus(),
              AllOf(HasSubstr("\nnotification_registry_upkeep_ticks_total 2\n"),
                    HasSubstr("\nnotification_registry_upkeep_failures_total 1\n")));
  EXPECT_EQ(nlohmann::json(f.figures.json()["registry_upkeep"]),
            nlohmann::json({{"ticks", 2}, {"failures", 1}}));
}

TEST(RegistryPlugin, UnreachableRegistryFailsStart) {
  ConsoleCapture console;
  std::string gone;
  {
    FakeKv kv;  // a port that nothing listens on any more
    gone = kv.address();
  }
  RegistryPluginSettings s = settingsFor(gone);
  RegistryPlugin plugin(std::move(s));
  // The error text is the same as for a registry that answers but refuses sessions.
  EXPECT_EQ(plugin.start().text(), kSessionFailure);
  EXPECT_THAT(console.texts(), ElementsAre("ERROR: cannot create consul path korvalen: " +
                                           std::string(kSessionFailure)));
}

TEST(RegistryPlugin, AStoreThatCannotBeCreatedFailsStart) {
  ConsoleCapture console;
  RegistryPluginSettings s = settingsFor("127.0.0.1:1");
  // A second address is refused when the store is created, so neither of the two has to answer.
  // Constructing the plug-in still succeeds; the error appears in start().
  s.registryAddresses.push_back("127.0.0.1:2");
  RegistryPlugin plugin(std::move(s));
  EXPECT_EQ(plugin.start().text(), "consul does not support multiple endpoints");
  EXPECT_THAT(console.texts(), ElementsAre("ERROR: cannot create consul registry: consul does not "
                                           "support multiple endpoints"));
}

}  // namespace
}  // namespace registry::testing
