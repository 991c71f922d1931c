// Keeps the log file current as days pass: a check at start and then every
// five minutes switches to a new date-named file at the first check after
// local midnight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log/file_writer.h"

namespace notification::config {

inline constexpr std::chrono::seconds kLogRefreshInterval{300};

// The day check over the log path, from the day of the month the log file
// was opened on (the configuration's LastHour at start), with its own clock
// and file switch so that tests can drive both. Start-up builds one:
//
//   LogFileRefresher logFiles(conf.LogPath, conf.LastHour);
//   logFiles.start();
class LogFileRefresher {
 public:
  using Recreate = std::function<void(const std::string& logPath)>;

  // Empty `clock`: the system clock; empty `recreate`:
  // nflog::RecreateFileLog.
  LogFileRefresher(std::string logPath, int64_t lastDay, nflog::LocalClock clock = {},
                   Recreate recreate = {});
  ~LogFileRefresher();
  LogFileRefresher(const LogFileRefresher&) = delete;
  LogFileRefresher& operator=(const LogFileRefresher&) = delete;

  // One check: when today's day of the month differs from lastDay(),
  // stores it and switches the file. True when it switched.
  bool doRefreshLogFile();
  // The day of the month of the current log file.
  int64_t lastDay() const { return lastDay_.load(); }

  // Checks at once on the calling thread, then every `interval` on a timer
  // thread of its own until stop() (or destruction).
  void start(std::chrono::milliseconds interval = kLogRefreshInterval);
  void stop();

 private:
  void timerLoop(std::chrono::milliseconds interval);

  const std::string logPath_;
  std::atomic<int64_t> lastDay_;
  nflog::LocalClock clock_;
  Recreate recreate_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace notification::config
