/*
 * Feeds push, post and drop events into NotificationFigures and checks what a metrics registry
 * then reports. Results are read back two ways: samples() gives values keyed by the full series
 * name with its labels, and json() gives the same counts nested by group. Each test builds its own
 * registry, so the expected numbers are exactly the events it sent.
 */
#include "servers/micros/notification/handler/notification_figures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "metrics/registry.h"
#include "metrics/registry_samples.h"

namespace notification::handler {
namespace {

using namespace std::chrono_literals;

using metricstest::samples;

TEST(NotificationFigures, PushHistogramIsCumulativeAndMatchesTheCounts) {
  metrics::Registry r;
  NotificationFigures f(r);
  // Bucket counts include all shorter pushes: 50us is within 0.0001, 3ms first counts at 0.005,
  // and 30s is past 10 and shows only in +Inf, giving 1, 1, 2, 2, 3.
  f.pushed(NotificationFigures::Push::Ok, 50us);
  f.pushed(NotificationFigures::Push::Failed, 3ms);
  f.pushed(NotificationFigures::Push::Deadline, 30s);
  const auto now = samples(r);
  const std::string b = "notification_push_duration_seconds_bucket{le=\"";
  EXPECT_EQ(now.at(b + "0.0001\"}"), 1);
  EXPECT_EQ(now.at(b + "0.0025\"}"), 1);
  EXPECT_EQ(now.at(b + "0.005\"}"), 2);
  EXPECT_EQ(now.at(b + "10\"}"), 2);
  EXPECT_EQ(now.at(b + "+Inf\"}"), 3);
  EXPECT_EQ(now.at("notification_push_duration_seconds_count"), 3);
  // 0.00005 + 0.003 + 30 seconds, compared with a tolerance because the sum is floating point.
  EXPECT_NEAR(now.at("notification_push_duration_seconds_sum"), 30.00305, 1e-6);
  for (const char* outcome : {"ok", "failed", "deadline"}) {
    EXPECT_EQ(now.at(std::string("notification_pushes_total{outcome=\"") + outcome + "\"}"), 1)
        << outcome;
  }
  const nlohmann::json pushes = r.json()["pushes"];
  EXPECT_EQ(pushes["deadline"], 1);
  EXPECT_EQ(pushes["duration"]["count"], 3);
}

TEST(NotificationFigures, PostsAndDropsByOutcomeAndReason) {
  metrics::Registry r;
  NotificationFigures f(r);
  f.posted(true);
  f.posted(true);
  f.posted(false);
  for (const char* reason :
       {"unlisted", "unreachable", "unreachable", "invalid_name", "other", "made \"up\""}) {
    f.subscriberDropped(reason);
  }
  const auto now = samples(r);
  EXPECT_EQ(now.at("notification_notifications_total{outcome=\"accepted\"}"), 2);
  EXPECT_EQ(now.at("notification_notifications_total{outcome=\"offline\"}"), 1);
  // A reason outside the closed set adds no series: it counts as "other".
  const std::map<std::string, double> drops = {
      {"unlisted", 1}, {"unreachable", 2}, {"invalid_name", 1}, {"other", 2}};
  // Counting the series catches an extra one made from an unknown reason, which looking up the
  // four expected names would miss.
  size_t series = 0;
  for (const auto& [name, value] : now) {
    if (name.starts_with("notification_subscribers_dropped_total")) ++series;
  }
  EXPECT_EQ(series, drops.size());
  const nlohmann::json j = r.json();
  for (const auto& [reason, n] : drops) {
    EXPECT_EQ(now.at("notification_subscribers_dropped_total{reason=\"" + reason + "\"}"), n)
        << reason;
    EXPECT_EQ(j["subscribers_dropped"][reason], n) << reason;
  }
  EXPECT_EQ(j["notifications"], nlohmann::json({{"accepted", 2}, {"offline", 1}}));
}

// The registry must still be readable after the figures object is destroyed, so the inner scope
// ends before the reading.
TEST(NotificationFigures, ReadableAfterTheirOwnerIsGone) {
  metrics::Registry r;
  {
    auto f = std::make_unique<NotificationFigures>(r);
    f->posted(false);
  }
  EXPECT_EQ(samples(r).at("notification_notifications_total{outcome=\"offline\"}"), 1);
}

TEST(NotificationFigures, TwoSetsCountApart) {
  metrics::Registry a;
  metrics::Registry b;
  NotificationFigures first(a);
  NotificationFigures second(b);
  NotificationFigures unregistered;
  first.posted(true);
  unregistered.posted(true);
  EXPECT_EQ(samples(a).at("notification_notifications_total{outcome=\"accepted\"}"), 1);
  // The series is there with 0 before any post; at() would throw if it were missing.
  EXPECT_EQ(samples(b).at("notification_notifications_total{outcome=\"accepted\"}"), 0);
}

}  // namespace
}  // namespace notification::handler
