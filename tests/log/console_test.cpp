/*
 * Checks how coloured log lines reach a console. applySgr turns the numbers of one colour sequence
 * into attribute bits, splitAnsi cuts a line into text and such sequences, and colourSink uses
 * both ideas for a device that cannot process sequences itself. A recording device stands in for
 * the real console, so the order of writes and attribute changes can be compared. stdoutSink is
 * checked to pass the bytes through.
 */
#include "log/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace nflog::attr;

TEST(ColourAdapter, SgrCodesMapToConsoleAttributes) {
  const uint16_t initial = kFgRed | kFgGreen | kFgBlue;  // grey on black
  // A foreground code replaces just the foreground bits: 44 on red keeps the red and adds a blue
  // background. Empty parameters count as 0, and 0, 39 and 49 go back to `initial`, not to a fixed
  // grey.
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
  // Only sequences ending in 'm' are cut out; "\33[2J" stays in the text around it.
  EXPECT_EQ(events, (std::vector<std::string>{"T:07-15 09:05:03 ", "S:97;46", "T: [R] ", "S:0",
                                              "T: done\33[2J"}));
}

// A console that records what reaches it: text runs as "T:<text>",
// attribute changes as "A:<hex>".
class RecordingConsole final : public nflog::ConsoleDevice {
 public:
  RecordingConsole(bool processes, uint16_t attributes)
      : processes_(processes), attributes_(attributes) {}
  bool processesSequences() const override { return processes_; }
  uint16_t attributes() const override { return attributes_; }
  void setAttributes(uint16_t a) override {
    // Kept so that attributes() reports the latest change, as a real console would.
    attributes_ = a;
    // Room for the four hex digits a uint16_t can need and the closing NUL.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", a);
    events.push_back(std::string("A:") + hex);
  }
  void write(std::string_view text) override { events.push_back("T:" + std::string(text)); }

  std::vector<std::string> events;

 private:
  bool processes_;
  uint16_t attributes_;
};

TEST(ColourAdapter, TranslatesOnlyForConsolesThatDoNotProcessSequences) {
  const std::string line = "09:05:03 \33[97;46m [R] \33[0m up \33[2J\n";
  struct Case {
    bool processes;
    std::vector<std::string> want;
  } cases[] = {
      {true, {"T:" + line}},
      // Grey on black (07) to bright white on cyan (3f) and back; an
      // unknown sequence stays text.
      {false, {"T:09:05:03 ", "A:3f", "T: [R] ", "A:07", "T: up \33[2J\n"}},
  };
  for (const auto& c : cases) {
    // The table's "07" is this starting grey: red, green and blue foreground, no background.
    auto console = std::make_shared<RecordingConsole>(c.processes, kFgRed | kFgGreen | kFgBlue);
    nflog::colourSink(console)(line);
    EXPECT_EQ(console->events, c.want) << c.processes;
  }
}

TEST(ColourAdapter, ResetGoesBackToTheConsolesOwnAttributesAndRepeatsAreLeftOut) {
  // Green on blue is 12 in hex, and red on the same blue is 14. The second "\33[31m" changes
  // nothing, so no event stands between a and b.
  const uint16_t own = kFgGreen | kBgBlue;  // the user's console colours
  auto console = std::make_shared<RecordingConsole>(false, own);
  nflog::ConsoleSink sink = nflog::colourSink(console);
  sink("\33[31ma\33[31mb\33[0m\n");
  // "\33[m" without a number means reset, as "\33[0m" does.
  sink("\33[mc\n");  // already at the console's own attributes
  EXPECT_EQ(console->events,
            (std::vector<std::string>{"A:14", "T:a", "T:b", "A:12", "T:\n", "T:c\n"}));
}

TEST(StdoutSink, WritesLineToStandardOutputUnchanged) {
  ::testing::internal::CaptureStdout();
  nflog::stdoutSink()("07-15 09:05:03 \33[97;46m [R] \33[0m up\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "07-15 09:05:03 \33[97;46m [R] \33[0m up\n");
}

}  // namespace
