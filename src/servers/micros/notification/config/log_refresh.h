// Keeps the log file current as days pass: a check at start and then every
// five minutes switches to a new date-named file at the first check after
// local midnight.
#pragma once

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

// The day check over one configuration's LogPath and LastHour, with its own
// clock and file switch so that tests can drive both.
class LogFileRefresher {
 public:
  using Recreate = std::function<void(const std::string& logPath)>;

  // `logPath` and `lastHour` must outlive the refresher. Empty `clock`:
  // the system clock; empty `recreate`: nflog::RecreateFileLog.
  LogFileRefresher(const std::string& logPath, int64_t& lastHour, nflog::LocalClock clock = {},
                   Recreate recreate = {});
  ~LogFileRefresher();
  LogFileRefresher(const LogFileRefresher&) = delete;
  LogFileRefresher& operator=(const LogFileRefresher&) = delete;

  // One check: when today's day of the month differs from lastHour, stores
  // it and switches the file. True when it switched.
  bool doRefreshLogFile();

  // Checks at once on the calling thread, then every `interval` on a timer
  // thread of its own until stop() (or destruction).
  void start(std::chrono::milliseconds interval = kLogRefreshInterval);
  void stop();

 private:
  void timerLoop(std::chrono::milliseconds interval);

  const std::string& logPath_;
  int64_t& lastHour_;
  nflog::LocalClock clock_;
  Recreate recreate_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread timer_;
};

// The process's chain over config::Server: checks now, then every five
// minutes for the life of the process. Started once by Run; later calls do
// nothing.
void refreshLogFile();
// One check over config::Server.
void doRefreshLogFile();

}  // namespace notification::config
