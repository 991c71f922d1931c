/*
 * Checks the conversion between Go-style duration text and signed nanoseconds in both directions,
 * together with the exact error wording for text that does not parse. Each test walks a table of
 * inputs and expected results, so a new case is one more row.
 */
#include "go_duration.h"

#include <gtest/gtest.h>

namespace devreg {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1000 * kMs;

TEST(GoDuration, ParsesWhatClientsSend) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"15000ms", 15 * kS}, {"15s", 15 * kS},  {"1m30s", 90 * kS}, {"1.5s", 1500 * kMs}, {"0", 0},
      {"-2s", -2 * kS},     {"1h", 3600 * kS}, {"100us", 100'000}, {"1\xC2\xB5s", 1000}, {"1ns", 1},
      {".5ms", kMs / 2},    {"0ms", 0},
  };
  for (const auto& c : cases) {
    auto d = parseGoDuration(c.text);
    // Fatal on failure, because the next line dereferences the optional.
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.ns) << c.text;
  }
}

TEST(GoDuration, RejectsWithGoErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"15", "time: missing unit in duration \"15\""},
      {"abc", "time: invalid duration \"abc\""},
      {"", "time: invalid duration \"\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1.s.", "time: invalid duration \"1.s.\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    std::string err;
    // err is fresh for each row, so a message left by the previous row cannot satisfy the
    // comparison.
    EXPECT_FALSE(parseGoDuration(c.text, &err).has_value()) << c.text;
    EXPECT_EQ(err, c.error);
  }
}

// Output is normalised: 24 hours gains its zero minutes and seconds, 90 s becomes 1m30s, and
// values below a second move to a smaller unit.
TEST(GoDuration, FormatsCanonically) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {10 * kS, "10s"},
      {90 * kS, "1m30s"},
      {1500 * kMs, "1.5s"},
      {250 * kMs, "250ms"},
      {24 * 3600 * kS, "24h0m0s"},
      {1500, "1.5\xC2\xB5s"},
      {-5 * kS, "-5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatGoDuration(c.ns), c.text) << c.ns;
}

}  // namespace
}  // namespace devreg
