/*
 * Checks the rpc console from the text that sets its threshold to the finished line. The first
 * tests hand parseThreshold and wantColor their inputs as arguments, then optionsFromEnvironment
 * reads such inputs from the real environment. The line tests give a private Writer a sink that
 * collects strings, while ConsoleGlobal and the fatal test reset the shared writer() that the free
 * functions go through. The formatGo table at the end needs no writer.
 */
#include "base/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace rpc::console {
namespace {

// Digits past the 64-bit range still make a decimal number: it saturates.
TEST(ConsoleThreshold, ParsesDecimalIntegersAndFallsBackToErrors) {
  // A number is clamped to 1..5, so "0" and "-3" give 1 and "9" gives 5. Text that is not wholly a
  // number, such as " 3", "3x" or "+-1", gives 2, the same as an unset variable.
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {nullptr, 2},
      {"", 2},
      {"abc", 2},
      {"3", 3},
      {"+4", 4},
      {"5", 5},
      {"0", 1},
      {"-3", 1},
      {"9", 5},
      {" 3", 2},
      {"3x", 2},
      {"+", 2},
      {"+-1", 2},
      {"4.0", 2},
      {"99999999999999999999", 5},
      {"+99999999999999999999", 5},
      {"-99999999999999999999", 1},
      {"99999999999999999999x", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseThreshold(c.text), c.want) << (c.text ? c.text : "(unset)");
  }
}

// The first row allows colour, and each of the last three changes one argument of it, which shows
// that one reason alone is enough to turn colour off.
TEST(ConsoleColour, OffForNoColorDumbTerminalOrPipe) {
  EXPECT_TRUE(wantColor(nullptr, "xterm", true));
  EXPECT_TRUE(wantColor("", "xterm", true));  // empty NO_COLOR does not count
  EXPECT_FALSE(wantColor("1", "xterm", true));
  EXPECT_FALSE(wantColor(nullptr, "dumb", true));
  EXPECT_FALSE(wantColor(nullptr, "xterm", false));
}

TEST(ConsoleEnvironment, ReadsTheLevelVariableAndNoColor) {
  ::setenv(kLevelVariable, "4", 1);
  ::setenv("NO_COLOR", "1", 1);
  Options o = optionsFromEnvironment();
  EXPECT_EQ(o.threshold, 4);
  // NO_COLOR settles this whatever standard output is, so the check holds on a terminal and in a
  // pipe alike.
  EXPECT_FALSE(o.color);
  ::setenv(kLevelVariable, "verbose", 1);
  EXPECT_EQ(optionsFromEnvironment().threshold, 2);
  ::unsetenv(kLevelVariable);
  ::unsetenv("NO_COLOR");
  EXPECT_EQ(optionsFromEnvironment().threshold, 2);
}

// A writer with a fixed clock whose lines land in `lines`.
struct Capture {
  // Declared before the writer, so it is built first and destroyed last. The sink holds `this`, so
  // a Capture must stay where it was built.
  std::vector<std::string> lines;
  Writer writer;
  explicit Capture(Options o)
      : writer(
            o, [this](std::string_view l) { lines.emplace_back(l); },
            [] { return std::chrono::system_clock::from_time_t(1706000703); }) {}
};

class ConsoleLine : public ::testing::Test {
 protected:
  // The fixed clock is an instant, and the expected texts show it as 09:05:03, which is its time
  // in UTC. In the machine's own zone the hour, and perhaps the date, would differ.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(ConsoleLine, HasDateTimePositionTagAndText) {
  Capture c({.threshold = 5, .color = false});
  // Taken once and passed to the four writes, so they share one line number that the expected
  // texts can use.
  SourceLocation here = SourceLocation::current();
  c.writer.write(Level::Error, here, "text");
  c.writer.write(Level::Warning, here, "w");
  c.writer.write(Level::Info, here, "i\n");  // the console adds its own line feed
  c.writer.write(Level::Debug, here, "");
  std::string pos = "console_test.cpp:" + std::to_string(here.line);
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[0], "2024/01/23 09:05:03 " + pos + ": ERROR: text\n");
  // Tags are padded to five characters, hence the blank in "WARN " and "INFO ", so the colons
  // behind them line up.
  EXPECT_EQ(c.lines[1], "2024/01/23 09:05:03 " + pos + ": WARN : w\n");
  EXPECT_EQ(c.lines[2], "2024/01/23 09:05:03 " + pos + ": INFO : i\n\n");
  EXPECT_EQ(c.lines[3], "2024/01/23 09:05:03 " + pos + ": DEBUG: \n");
}

TEST_F(ConsoleLine, ColoursOnlyTheTag) {
  Capture c({.threshold = 5, .color = true});
  auto here = SourceLocation::current();
  c.writer.write(Level::Error, here, "e");
  c.writer.write(Level::Warning, here, "w");
  c.writer.write(Level::Info, here, "i");
  c.writer.write(Level::Debug, here, "d");
  ASSERT_EQ(c.lines.size(), 4u);
  // The searched text starts at the colon before the tag and runs to the line feed, so it also
  // proves that the reset comes before the second colon. The padding blank of "WARN " lies inside
  // the colour, and DEBUG has no sequence at all.
  EXPECT_NE(c.lines[0].find(": \x1b[31mERROR\x1b[0m: e\n"), std::string::npos);
  EXPECT_NE(c.lines[1].find(": \x1b[33mWARN \x1b[0m: w\n"), std::string::npos);
  EXPECT_NE(c.lines[2].find(": \x1b[32mINFO \x1b[0m: i\n"), std::string::npos);
  EXPECT_NE(c.lines[3].find(": DEBUG: d\n"), std::string::npos);
}

TEST(ConsoleLevels, ThresholdDecidesWhichLinesAreWritten) {
  struct Case {
    int threshold;
    // A threshold of n lets n - 1 of the four levels through, gravest first: 3 writes error and
    // warning, 1 writes nothing.
    size_t written;  // of error, warning, info, debug
  } cases[] = {{2, 1}, {3, 2}, {4, 3}, {5, 4}, {1, 0}};
  for (const Case& k : cases) {
    Capture c({.threshold = k.threshold});
    for (Level l : {Level::Error, Level::Warning, Level::Info, Level::Debug}) {
      c.writer.write(l, SourceLocation::current(), "x");
    }
    EXPECT_EQ(c.lines.size(), k.written) << "threshold " << k.threshold;
  }
}

// The free functions report the caller's own line.
class ConsoleGlobal : public ::testing::Test {
 protected:
  std::vector<std::string> lines;
  void SetUp() override {
    writer().reset({.threshold = 5}, [this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink points into this fixture, so the shared writer has to be reset before the fixture and
  // its `lines` are destroyed.
  void TearDown() override { writer().reset(optionsFromEnvironment()); }
};

TEST_F(ConsoleGlobal, FormattedAndPlainFormsNameTheCallingStatement) {
  // The number of the errorf statement below. The four calls must stay on consecutive lines
  // directly after this one, because the checks expect them at line, line + 1, line + 2 and line +
  // 3.
  int line = __LINE__ + 1;
  errorf("failed to read request: %v", Error::failed("boom"));
  warn("a", 1, 2, "b", Error());
  debugf("%d%%", 50);
  info();
  ASSERT_EQ(lines.size(), 4u);
  auto at = [](int n) { return " console_test.cpp:" + std::to_string(n) + ": "; };
  EXPECT_NE(lines[0].find(at(line) + "ERROR: failed to read request: boom\n"), std::string::npos);
  // The plain form puts a blank only between two neighbours that are both not strings: 1 and 2 are
  // parted, while "a" and 1, or 2 and "b", are not.
  EXPECT_NE(lines[1].find(at(line + 1) + "WARN : a1 2b<nil>\n"), std::string::npos);
  EXPECT_NE(lines[2].find(at(line + 2) + "DEBUG: 50%\n"), std::string::npos);
  EXPECT_NE(lines[3].find(at(line + 3) + "INFO : \n"), std::string::npos);
}

TEST(ConsoleFatal, WrittenAtAnyThresholdAndEndsWithStatusOne) {
  // The block runs in a child process, so its reset does not touch the writer here. The sink
  // writes to stderr because that is the stream the pattern is matched against; with both ends
  // anchored, a "hidden" line in front would fail the match.
  EXPECT_EXIT(
      {
        writer().reset({.threshold = 0},
                       [](std::string_view l) { std::fwrite(l.data(), 1, l.size(), stderr); });
        errorf("hidden");
        fatalf("bye %v", 1);
      },
      ::testing::ExitedWithCode(1), "^[0-9/: ]+console_test.cpp:[0-9]+: FATAL: bye 1\n$");
}

TEST(GoFormat, VerbsFlagsAndMismatches) {
  using namespace std::chrono_literals;
  const char* null = nullptr;
  // A dangling % uses up no argument, so "50%" with 1 reports both the missing verb and the extra
  // 1. An unknown verb does take its argument: "%z" with 3 gives only "%!z(3)".
  struct Case {
    std::string got, want;
  } cases[] = {
      {formatGo("%v|%s|%d", 42, 42, 42), "42|42|42"},
      {formatGo("%v %s", "str", std::string("s")), "str s"},
      {formatGo("[%5s][%-5s][%5v]", "ab", "ab", 7), "[   ab][ab   ][    7]"},
      {formatGo("%05d %x %X %.2f", 42, 255, 255, 3.14159), "00042 ff FF 3.14"},
      {formatGo("%v %v", Error::service("remote"), Error()), "remote <nil>"},
      {formatGo("%v", 5ms), "5ms"},
      {formatGo("%v", true), "true"},
      {formatGo("100%%"), "100%"},
      // A verb that does not suit the value falls back to the value's own form.
      {formatGo("%d %x", "x", 2.5), "x 2.5"},
      // Too few or too many arguments, a dangling %, an unknown verb, a null
      // string: reported in the text, never read out of bounds.
      {formatGo("%v %v", 1), "1 %!v(MISSING)"},
      {formatGo("%v", 1, 2), "1%!(EXTRA 2)"},
      {formatGo("50%", 1), "50%!(NOVERB)%!(EXTRA 1)"},
      {formatGo("%z", 3), "%!z(3)"},
      {formatGo("%s", null), "%!(BADARG)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace rpc::console
