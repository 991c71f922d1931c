#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_kv.h"
#include "manual_meter_clock.h"
#include "registry/plugin/registry_plugin.h"

namespace registry::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

std::string serviceName(int registrar, int i) {
  return "svc" + std::to_string(registrar) + "-" + std::to_string(i);
}

// Services register from several threads while the upkeep thread ticks
// every few milliseconds and calls and connections are counted: every name
// must stay registered, and the running upkeep must bring each instance
// entry its figures without losing the metadata it was registered with.
TEST(RegistryPluginConcurrency, UpkeepDuringRegistrationKeepsEveryEntry) {
  FakeKv kv;
  auto clock = std::make_shared<ManualMeterClock>();
  RegistryPluginSettings s;
  s.serviceAddress = "tcp@10.0.0.5:6123";
  s.registryAddresses = {kv.address()};
  s.basePath = "korvalen";
  s.metrics = std::make_shared<MetricsRegistry>(clock);
  s.updateInterval = 2ms;
  s.storeOptions.env = [](const char*) { return std::string(); };
  s.storeOptions.sleep = [](std::chrono::milliseconds) {};
  RegistryPlugin plugin(std::move(s));
  ASSERT_TRUE(plugin.start().ok());

  constexpr int kRegistrars = 3;
  constexpr int kNamesEach = 5;
  std::atomic<bool> registering{true};
  std::thread counter([&] {
    rpc::CallContext ctx;
    base::RecordRef arg{};
    while (registering.load()) {
      (void)plugin.callStarting(ctx, "svc", "M", arg);
      (void)plugin.connectionAccepted(rpc::ConnectionInfo{});
      std::this_thread::yield();
    }
  });
  std::vector<std::string> names;
  for (int t = 0; t < kRegistrars; ++t) {
    for (int i = 0; i < kNamesEach; ++i) names.push_back(serviceName(t, i));
  }
  std::vector<std::thread> registrars;
  std::atomic<int> failures{0};
  for (int t = 0; t < kRegistrars; ++t) {
    registrars.emplace_back([&, t] {
      for (int i = 0; i < kNamesEach; ++i) {
        if (!plugin.registerService(serviceName(t, i), "group=g" + std::to_string(t)).ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& r : registrars) r.join();
  registering = false;
  counter.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_THAT(plugin.registeredNames(), UnorderedElementsAreArray(names));
  // Bounded wait for the upkeep to reach every entry after the last
  // registration.
  auto withFigures = [&] {
    for (const std::string& name : names) {
      if (kv.value(plugin.instanceKey(name)).rfind("calls=", 0) != 0) return false;
    }
    return true;
  };
  for (int i = 0; i < 2000 && !withFigures(); ++i) std::this_thread::sleep_for(1ms);
  plugin.stop();
  for (int t = 0; t < kRegistrars; ++t) {
    for (int i = 0; i < kNamesEach; ++i) {
      const std::string value = kv.value(plugin.instanceKey(serviceName(t, i)));
      EXPECT_THAT(value, StartsWith("calls=")) << serviceName(t, i);
      EXPECT_THAT(value, HasSubstr("connections="));
      EXPECT_THAT(value, HasSubstr("group=g" + std::to_string(t)));
    }
  }
}

}  // namespace
}  // namespace registry::testing
