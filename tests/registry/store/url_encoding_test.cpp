/*
 * Checks, by comparing exact text, how keys, queries and durations are written for the registry's
 * HTTP interface.
 */
#include "registry/store/url_encoding.h"

#include <gtest/gtest.h>

namespace registry {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Escaping works on bytes, so the two UTF-8 bytes of one accented letter become two escapes, and
// slashes stay as separators.
TEST(EscapePath, KeepsWhatAPathAllowsAndEncodesTheRest) {
  struct Case {
    std::string key, path;
  } cases[] = {
      {"korvalen/notification/tcp@10.0.0.5:6123", "korvalen/notification/tcp@10.0.0.5:6123"},
      {"a-b_c.d~e$f&g+h,i;j=k", "a-b_c.d~e$f&g+h,i;j=k"},
      {"sp ace?q#f%", "sp%20ace%3Fq%23f%25"},
      {"quote\"<>!*()'", "quote%22%3C%3E%21%2A%28%29%27"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePath(c.key), c.path) << c.key;
}

TEST(EncodeQuery, SortsNamesWritesEmptyValuesAndEscapesFormStyle) {
  // Given out of order to show the sorting. Unlike in a path, a space becomes '+' and a slash is
  // escaped; an empty value keeps its '='.
  Query q{{"wait", "15000ms"}, {"recurse", ""}, {"index", "42"}, {"ns", "a b&c=d/é"}};
  EXPECT_EQ(base::url::encodeQuery(q), "index=42&ns=a+b%26c%3Dd%2F%C3%A9&recurse=&wait=15000ms");
}

TEST(FormatWait, WholeMillisecondsWithSubMillisecondRoundedUp) {
  EXPECT_EQ(formatWait(seconds(15)), "15000ms");
  // The fraction is dropped here, 1.5 ms giving 1; only a positive wait below one millisecond is
  // raised to 1, so that it does not turn into 0.
  EXPECT_EQ(formatWait(microseconds(1500)), "1ms");
  EXPECT_EQ(formatWait(nanoseconds(1)), "1ms");
  EXPECT_EQ(formatWait(nanoseconds(0)), "0ms");
  EXPECT_EQ(formatWait(minutes(5)), "300000ms");
}

// Below a second a single unit is used. From a minute up, the smaller units are written even when
// zero, as in 2m0s, and hours are the largest unit.
TEST(FormatDuration, PrintsTheRegistrySyntax) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {seconds(10), "10s"},
      {seconds(0), "0s"},
      {milliseconds(1), "1ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(500), "500ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(7), "7ns"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(25) + milliseconds(10), "25h0m0.01s"},
      {-seconds(3), "-3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace registry
