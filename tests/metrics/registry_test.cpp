#include "metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace {

using ::testing::HasSubstr;

// The exact text of each kind of family: labels in order and escaped, a
// count as an exact integer, a measure without a needless point, NaN
// gauges and empty families left out unless asked to show their header.
TEST(Registry, WritesPrometheusText) {
  metrics::Registry r;
  metrics::Counter& ticks = r.counter("ticks_total", "Ticks.\nSecond line \\ here.");
  ticks.add();
  ticks.add(uint64_t(1) << 60);
  r.gauge("ratio", "A ratio.", [] { return 0.25; });
  r.gauge("unknown", "Not known now.", [] { return std::nan(""); });
  r.family("by_name_total", "By name.", metrics::Type::Counter, [](metrics::Samples& out) {
    out.add({{"name", "a\"b\\c\nd"}, {"outcome", "ok"}}, uint64_t(3));
    out.add({{"name", "x"}, {"outcome", "error"}}, 2.0);
  });
  r.family(
      "quiet_total", "Shown empty.", metrics::Type::Counter, [](metrics::Samples&) {}, true);
  r.family("hidden_total", "Left out empty.", metrics::Type::Counter, [](metrics::Samples&) {});
  r.gauge("infinite", "Inf.", [] { return std::numeric_limits<double>::infinity(); });

  EXPECT_EQ(r.prometheus(),
            "# HELP ticks_total Ticks.\\nSecond line \\\\ here.\n"
            "# TYPE ticks_total counter\n"
            "ticks_total 1152921504606846977\n"
            "# HELP ratio A ratio.\n# TYPE ratio gauge\nratio 0.25\n"
            "# HELP by_name_total By name.\n# TYPE by_name_total counter\n"
            "by_name_total{name=\"a\\\"b\\\\c\\nd\",outcome=\"ok\"} 3\n"
            "by_name_total{name=\"x\",outcome=\"error\"} 2\n"
            "# HELP quiet_total Shown empty.\n# TYPE quiet_total counter\n"
            "# HELP infinite Inf.\n# TYPE infinite gauge\ninfinite +Inf\n");
}

// Buckets are cumulative and end with +Inf; labels come before le.
TEST(Registry, WritesHistograms) {
  metrics::Registry r;
  metrics::Histogram& h = r.histogram("took_seconds", "Took.");
  h.observe(std::chrono::microseconds(3));   // first bucket (5 us)
  h.observe(std::chrono::milliseconds(20));  // 25 ms bucket
  h.observe(std::chrono::seconds(60));       // beyond the last bound
  r.family("by_door_seconds", "By door.", metrics::Type::Histogram, [&h](metrics::Samples& out) {
    out.add({{"door", "binary"}}, h.reading());
  });
  const std::string text = r.prometheus();
  EXPECT_THAT(text, HasSubstr("# TYPE took_seconds histogram\n"
                              "took_seconds_bucket{le=\"5e-06\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("took_seconds_bucket{le=\"0.01\"} 1\n"
                              "took_seconds_bucket{le=\"0.025\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("took_seconds_bucket{le=\"10\"} 2\n"
                              "took_seconds_bucket{le=\"+Inf\"} 3\n"
                              "took_seconds_sum 60.020003\n"
                              "took_seconds_count 3\n"));
  EXPECT_THAT(text, HasSubstr("by_door_seconds_bucket{door=\"binary\",le=\"+Inf\"} 3\n"
                              "by_door_seconds_sum{door=\"binary\"} 60.020003\n"));
}

// Members keep the order they were added in; one whose figure is not known
// now is left out rather than shown as null.
TEST(Registry, WritesJsonMembersInOrder) {
  metrics::Registry r;
  bool known = false;
  r.jsonMember("zeta", [] { return nlohmann::json(1); });
  r.jsonMember("maybe", [&known] {
    return known ? nlohmann::json(2) : nlohmann::json(nlohmann::json::value_t::discarded);
  });
  r.jsonMember("alpha", [] { return nlohmann::json{{"b", 1}, {"a", 2}}; });
  EXPECT_EQ(r.json().dump(), R"({"zeta":1,"alpha":{"a":2,"b":1}})");
  known = true;
  EXPECT_EQ(r.json().dump(), R"({"zeta":1,"maybe":2,"alpha":{"a":2,"b":1}})");
}

// What is registered in a section later, nested ones included, reads at
// the section's place, in the text and in JSON; a gauge's JSON member is
// left out with its family when it reads NaN.
TEST(Registry, SectionsReadInPlace) {
  metrics::Registry r;
  r.gauge("first", "", "first", [] { return 1.0; });
  metrics::Registry& section = r.section();
  r.gauge("last", "", "last", [] { return 4.0; });
  section.gauge("inner", "", "inner", [] { return 2.0; });
  metrics::Registry& nested = section.section();
  section.gauge("unknown", "", "unknown", [] { return std::nan(""); });
  nested.gauge("deep", "", "deep", [] { return 3.0; });

  EXPECT_EQ(r.prometheus(),
            "# TYPE first gauge\nfirst 1\n# TYPE inner gauge\ninner 2\n"
            "# TYPE deep gauge\ndeep 3\n# TYPE last gauge\nlast 4\n");
  EXPECT_EQ(r.json().dump(), R"({"first":1.0,"inner":2.0,"deep":3.0,"last":4.0})");
}

}  // namespace
