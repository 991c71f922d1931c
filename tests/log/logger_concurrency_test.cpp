/*
 * Puts the file logger under load: writer threads log numbered lines while one more thread keeps
 * moving the logger to another file, then the files are read back and the lines counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log_test_util.h"

namespace nflog {
namespace {

// Threads log while another switches the file again and again: every line
// must land whole in one of the files, and none may be lost.
TEST(LoggerConcurrency, SwitchingFilesWhileLoggingKeepsLinesWhole) {
  testing::TempDir dir;
  testing::CapturedConsole console;
  // Atomic because the clock may read it on a writer thread while the switcher raises it. Taken
  // modulo 24, it yields at most 24 file names, so files are reopened and appended to.
  std::atomic<int> hour{0};
  auto clock = [&hour] {
    std::tm t = testing::fixedTime();
    t.tm_hour = hour.load() % 24;
    return t;
  };
  // The console level "fatal" keeps the debug lines off the console; the file level "debug" puts
  // the hour in the file name.
  auto logger = New("fatal", "debug", dir.path(), {console.sink(), clock});

  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    while (!done.load()) {
      hour.fetch_add(1);
      logger->recreateFileLog(dir.path());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger->debug("writer %d line %d %s", t, i, std::string(200, 'x'));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so switching goes on for as long as they write.
  done = true;
  switcher.join();

  const std::regex whole(
      "[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\[D\\]writer ([0-9]) line ([0-9]+) x{200}");
  std::set<std::pair<int, int>> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::istringstream in(testing::readFile(entry.path().string()));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
      seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
    }
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

}  // namespace
}  // namespace nflog
