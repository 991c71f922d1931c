/*
 * Checks the service logger built by New: its levels, the names and contents of its files, the
 * shape of console and file lines, switching files, and the global logger behind the free
 * functions. Most tests give it a capturing console and a fixed clock, so that whole lines and
 * file names can be compared. With a log directory, the first console line is the createFileLogger
 * announcement, and the line counts include it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "log/log.h"
#include "log_test_util.h"

namespace nflog {
namespace {

using testing::CapturedConsole;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// Case does not matter but the match is exact otherwise: "release " with a blank behind it is
// unknown and gives 0, as debug does.
TEST(LevelByString, CaseInsensitiveWithDebugFallback) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"debug", 0}, {"release", 1}, {"Release", 1}, {"ERROR", 2},
               {"fatal", 3}, {"warn", 0},    {"", 0},        {"release ", 0}};
  for (const auto& c : cases) EXPECT_EQ(getLevelByString(c.text), c.want) << c.text;
}

// At file level debug the name ends in the hour, 2024012309; at the other levels tried here it
// stops at the day, 20240123.
TEST(LogFile, NameIsHourStampedOnlyForDebugFileLevel) {
  struct Case {
    const char* fileLevel;
    const char* wantName;
  } cases[] = {{"debug", "2024012309.log"}, {"release", "20240123.log"}, {"fatal", "20240123.log"}};
  for (const auto& c : cases) {
    TempDir dir;
    CapturedConsole console;
    std::string logDir = dir.path() + "/nested/logs";  // missing parents are created
    auto logger = New("debug", c.fileLevel, logDir, {console.sink(), &testing::fixedTime});
    EXPECT_EQ(logger->filePath(), logDir + "/" + c.wantName);
    EXPECT_TRUE(std::filesystem::exists(logger->filePath()));
    EXPECT_THAT(console.lines(),
                ElementsAre("createFileLogger pathName=" + logDir + " fileName=" + c.wantName +
                            " level=" + std::to_string(getLevelByString(c.fileLevel)) + "\n"));
  }
}

TEST(LogFile, NameFromSystemClockHasTenOrEightDigits) {
  TempDir dir;
  CapturedConsole console;
  // Without a clock the logger takes the system time, which the test cannot foresee, so only the
  // number of digits is checked. The names differ in length, so the two loggers can share a
  // directory.
  auto hourly = New("debug", "debug", dir.path(), {console.sink(), nullptr});
  auto daily = New("debug", "release", dir.path(), {console.sink(), nullptr});
  std::string hourName = std::filesystem::path(hourly->filePath()).filename().string();
  std::string dayName = std::filesystem::path(daily->filePath()).filename().string();
  EXPECT_TRUE(std::regex_match(hourName, std::regex("[0-9]{10}\\.log"))) << hourName;
  EXPECT_TRUE(std::regex_match(dayName, std::regex("[0-9]{8}\\.log"))) << dayName;
}

TEST(Logger, ConsoleAndFileLineShapes) {
  TempDir dir;
  CapturedConsole console;
  auto logger = New("debug", "debug", dir.path(), {console.sink(), &testing::fixedTime});
  logger->release("side service [%s] running in port[%d]", "notification", 6417);
  logger->debug("redis.InitPool already inited");

  // On the console the tag is set between blanks and colour sequences; in the file it stands bare
  // between time and text. Release lines are bright white on cyan, while debug lines carry only
  // resets.
  EXPECT_THAT(console.lines(),
              ElementsAre(::testing::StartsWith("createFileLogger"),
                          "01-23 09:05:03 \33[97;46m [R] \33[0m side service [notification] "
                          "running in port[6417]\n",
                          "01-23 09:05:03 \33[0m [D] \33[0m redis.InitPool already inited\n"));
  EXPECT_EQ(testing::readFile(logger->filePath()),
            "01-23 09:05:03[R]side service [notification] running in port[6417]\n"
            "01-23 09:05:03[D]redis.InitPool already inited\n");
}

TEST(Logger, MessageWithOwnLineFeedGetsNoSecond) {
  TempDir dir;
  CapturedConsole console;
  auto logger = New("release", "release", dir.path(), {console.sink(), &testing::fixedTime});
  logger->release("done\n");
  EXPECT_EQ(testing::readFile(logger->filePath()), "01-23 09:05:03[R]done\n");
  EXPECT_EQ(console.lines().back(), "01-23 09:05:03 \33[97;46m [R] \33[0m done\n");
}

// Text that a caller put in a message cannot start a line of its own or
// colour the console; the log file is readable by the service's group only.
TEST(Logger, CallersTextStaysOnItsLineAndTheFileIsNotForAll) {
  TempDir dir;
  CapturedConsole console;
  auto logger = New("release", "release", dir.path(), {console.sink(), &testing::fixedTime});
  // The line feed, carriage return and escape byte are written out as visible text, while the tab
  // is kept. The forged time and tag therefore stay in the middle of the real line.
  logger->release("subscribe [%s]", "gate\n01-23 09:05:03[R]forged\r\x1b[31m\tend");
  EXPECT_EQ(testing::readFile(logger->filePath()),
            "01-23 09:05:03[R]subscribe [gate\\n01-23 09:05:03[R]forged\\r\\x1b[31m\tend]\n");
  EXPECT_EQ(console.lines().back(),
            "01-23 09:05:03 \33[97;46m [R] \33[0m subscribe [gate\\n01-23 09:05:03[R]forged"
            "\\r\\x1b[31m\tend]\n");
#ifndef _WIN32
  // Windows files carry access lists, not these bits (every file shows
  // 0666 there); only POSIX systems are held to them.
  const auto perms = std::filesystem::status(logger->filePath()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
  EXPECT_EQ(perms & std::filesystem::perms::group_write, std::filesystem::perms::none);
#endif
}

TEST(Logger, ConsoleLevelReleaseHidesDebugButFileKeepsIt) {
  TempDir dir;
  CapturedConsole console;
  // The two levels work apart: the first argument filters the console, the second the file.
  auto logger = New("release", "debug", dir.path(), {console.sink(), &testing::fixedTime});
  logger->debug("only in file %d", 1);
  ASSERT_EQ(console.lines().size(), 1u);  // the createFileLogger line
  EXPECT_EQ(testing::readFile(logger->filePath()), "01-23 09:05:03[D]only in file 1\n");
}

TEST(Logger, FileLevelReleaseKeepsDebugOutOfFile) {
  TempDir dir;
  CapturedConsole console;
  auto logger = New("debug", "release", dir.path(), {console.sink(), &testing::fixedTime});
  logger->debug("console only");
  // The file exists but stays empty, since debug is below its level.
  EXPECT_EQ(testing::readFile(logger->filePath()), "");
  // The announcement and the debug line.
  EXPECT_EQ(console.lines().size(), 2u);
}

TEST(Logger, EmptyPathMeansConsoleOnlyAndNoAnnouncement) {
  CapturedConsole console;
  auto logger = New("debug", "debug", "", {console.sink(), &testing::fixedTime});
  EXPECT_EQ(logger->filePath(), "");
  EXPECT_THAT(console.lines(), IsEmpty());
  logger->debug("x");
  EXPECT_THAT(console.lines(), ElementsAre("01-23 09:05:03 \33[0m [D] \33[0m x\n"));
}

TEST(Logger, UnopenablePathLeavesFileLoggingOff) {
  TempDir dir;
  std::string blocker = dir.path() + "/file";
  { std::ofstream(blocker) << "x"; }  // a plain file where the directory should be
  CapturedConsole console;
  auto logger = New("debug", "debug", blocker, {console.sink(), &testing::fixedTime});
  // An empty path is how the logger says that no file is open; New still returns a logger that can
  // be used.
  EXPECT_EQ(logger->filePath(), "");
  logger->release("still on console");
  EXPECT_EQ(console.lines().back(), "01-23 09:05:03 \33[97;46m [R] \33[0m still on console\n");
}

TEST(Logger, RecreateFileLogSwitchesFileAndAppends) {
  TempDir dir;
  CapturedConsole console;
  // The clock reads this by reference, so changing the day below takes effect at once. It is
  // declared before the logger because it must outlive it.
  std::tm now = testing::fixedTime();
  auto logger =
      New("debug", "release", dir.path() + "/a", {console.sink(), [&now] { return now; }});
  logger->release("first");
  now.tm_mday = 24;
  // The file name is worked out anew here, from the day set above, so both directory and date
  // change.
  logger->recreateFileLog(dir.path() + "/b");
  logger->release("second");
  logger->recreateFileLog(dir.path() + "/b");  // same day: appends to the same file
  logger->release("third");

  EXPECT_EQ(testing::readFile(dir.path() + "/a/20240123.log"), "01-23 09:05:03[R]first\n");
  EXPECT_EQ(testing::readFile(dir.path() + "/b/20240124.log"),
            "01-24 09:05:03[R]second\n01-24 09:05:03[R]third\n");
  // An empty path closes the chapter on files: the logger goes on with the console alone.
  logger->recreateFileLog("");
  EXPECT_EQ(logger->filePath(), "");
}

TEST(LoggerDeathTest, FatalLevelEndsTheProcessWithStatusOne) {
  CapturedConsole console;
  auto logger = New("debug", "debug", "", {console.sink(), &testing::fixedTime});
  // Runs in a child process, as the call ends it. The format arguments may be empty because "bye"
  // has no fields, and the empty pattern accepts whatever the child writes to stderr.
  EXPECT_EXIT(logger->doPrintf(kColorReset, LevelFatal, "[F]", "bye", fmt::format_args()),
              ::testing::ExitedWithCode(1), "");
}

TEST(GlobalLogger, StartsConsoleOnlyAndCanBeReplaced) {
  // Kept so that the same logger can be put back at the end. The checks below expect that nothing
  // has replaced it earlier in this process.
  auto initial = gLogger.load();
  EXPECT_EQ(initial->consoleLevel(), LevelDebug);
  EXPECT_EQ(initial->fileLevel(), LevelDebug);
  EXPECT_EQ(initial->filePath(), "");

  TempDir dir;
  CapturedConsole console;
  setLogger(New("release", "debug", dir.path(), {console.sink(), &testing::fixedTime}));
  // Reaches only the file, as the console level is release.
  Debug("through the free function %v", 7);
  Release("and %s", "release");
  RecreateFileLog(dir.path() + "/next");
  Release("after switch");
  setLogger(nullptr);  // ignored
  // Read before the old logger returns, because that one has no file. Had the null been stored,
  // there would be no logger here to ask.
  std::string first = gLogger.load()->filePath();
  // The replacement writes to the local console, so it must not stay global once this test has
  // ended.
  setLogger(initial);

  EXPECT_EQ(first, dir.path() + "/next/2024012309.log");
  EXPECT_EQ(testing::readFile(dir.path() + "/2024012309.log"),
            "01-23 09:05:03[D]through the free function 7\n01-23 09:05:03[R]and release\n");
  EXPECT_EQ(testing::readFile(first), "01-23 09:05:03[R]after switch\n");
  EXPECT_EQ(console.lines().size(), 4u);  // two announcements, two release lines
}

}  // namespace
}  // namespace nflog
