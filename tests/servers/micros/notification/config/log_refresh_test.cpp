#include "servers/micros/notification/config/log_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "temp_cwd.h"

namespace notification::config {
namespace {

using ::testing::ElementsAre;

struct FakeDay {
  std::tm now = fixedTime(23, 9);
  std::vector<std::string> switches;

  nflog::LocalClock clock() {
    return [this] { return now; };
  }
  LogFileRefresher::Recreate recreate() {
    return [this](const std::string& path) { switches.push_back(path); };
  }
};

TEST(LogFileRefresher, SwitchesOnlyWhenTheDayOfTheMonthChanges) {
  FakeDay day;
  std::string path = "log/notification";
  int64_t lastHour = 23;
  LogFileRefresher r(path, lastHour, day.clock(), day.recreate());

  EXPECT_FALSE(r.doRefreshLogFile());  // same day, later hour
  day.now = fixedTime(23, 23);
  EXPECT_FALSE(r.doRefreshLogFile());
  day.now = fixedTime(24, 0);  // first check after midnight
  EXPECT_TRUE(r.doRefreshLogFile());
  EXPECT_EQ(r.lastDay(), 24);
  EXPECT_FALSE(r.doRefreshLogFile());
  // The month turning over to a day that equals nothing stored switches too.
  day.now = fixedTime(1, 0);
  day.now.tm_mon = 1;
  EXPECT_TRUE(r.doRefreshLogFile());
  EXPECT_THAT(day.switches, ElementsAre(path, path));
}

TEST(LogFileRefresher, EmptyLogPathNeverSwitches) {
  FakeDay day;
  std::string path;
  int64_t lastHour = 1;
  LogFileRefresher r(path, lastHour, day.clock(), day.recreate());
  EXPECT_FALSE(r.doRefreshLogFile());
  EXPECT_EQ(r.lastDay(), 1);
  EXPECT_TRUE(day.switches.empty());
}

// With an hour-stamped file, lines keep going to the file opened at 09:00 for
// the rest of the day; the next file opens only after midnight.
TEST(LogFileRefresher, HourStampedFileLastsTheWholeDay) {
  TempCwd cwd;
  FakeDay day;
  nflog::Options options;
  options.clock = day.clock();
  options.console = [](std::string_view) {};
  nflog::setLogger(nflog::New("debug", "debug", "log/notification", options));

  std::string path = "log/notification";
  int64_t lastHour = 23;
  LogFileRefresher r(path, lastHour, day.clock());
  nflog::Release("at nine");
  day.now = fixedTime(23, 15);
  r.doRefreshLogFile();
  nflog::Release("at three");
  day.now = fixedTime(24, 0);
  r.doRefreshLogFile();
  nflog::Release("after midnight");
  nflog::setLogger(nflog::New("", "", ""));

  EXPECT_EQ(readFile("log/notification/2024012309.log"),
            "01-23 09:05:03[R]at nine\n01-23 15:05:03[R]at three\n");
  EXPECT_EQ(readFile("log/notification/2024012400.log"), "01-24 00:05:03[R]after midnight\n");
  EXPECT_FALSE(std::filesystem::exists("log/notification/2024012315.log"));
}

}  // namespace
}  // namespace notification::config
