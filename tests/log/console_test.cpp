#include "log/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nflog::attr;

TEST(ColourAdapter, SgrCodesMapToConsoleAttributes) {
  const uint16_t initial = kFgRed | kFgGreen | kFgBlue;  // grey on black
  struct Case {
    uint16_t current;
    const char* params;
    uint16_t want;
  } cases[] = {
      {initial, "97;46", kFgRed | kFgGreen | kFgBlue | kFgBright | kBgGreen | kBgBlue},
      {kFgRed | kBgBlue, "0", initial},
      {kFgRed | kBgBlue, "", initial},
      {initial, "31", kFgRed},
      {kFgRed, "44", kFgRed | kBgBlue},
      {kFgBlue | kBgRed, "39;49", initial},
      {initial, "38;5", initial},  // unsupported codes change nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nflog::applySgr(c.current, initial, c.params), c.want) << c.params;
  }
}

TEST(ColourAdapter, SplitsLineIntoTextAndColourSequences) {
  std::vector<std::string> events;
  nflog::splitAnsi(
      "07-15 09:05:03 \33[97;46m [R] \33[0m done\33[2J",
      [&](std::string_view t) { events.push_back("T:" + std::string(t)); },
      [&](std::string_view p) { events.push_back("S:" + std::string(p)); });
  EXPECT_EQ(events, (std::vector<std::string>{"T:07-15 09:05:03 ", "S:97;46", "T: [R] ", "S:0",
                                              "T: done\33[2J"}));
}

TEST(StdoutSink, WritesLineToStandardOutputUnchanged) {
  ::testing::internal::CaptureStdout();
  nflog::stdoutSink()("07-15 09:05:03 \33[97;46m [R] \33[0m up\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "07-15 09:05:03 \33[97;46m [R] \33[0m up\n");
}

}  // namespace
