/*
 * Compares the day of the month with the one last stored and switches the log file when they
 * differ. start() checks once on the caller's thread, then a timer thread repeats the check until
 * stop(). mu_ guards stopping_ and the launch of the thread, while lastDay_ is atomic because it
 * is read and written without that lock.
 */
#include "servers/micros/notification/config/log_refresh.h"

#include "log/log.h"

namespace notification::config {

LogFileRefresher::LogFileRefresher(std::string logPath, int64_t lastDay, nflog::LocalClock clock,
                                   Recreate recreate)
    : logPath_(std::move(logPath)),
      lastDay_(lastDay),
      clock_(clock ? std::move(clock) : nflog::LocalClock(&nflog::localNow)),
      recreate_(recreate ? std::move(recreate) : Recreate([](const std::string& path) {
        nflog::RecreateFileLog(path);
      })) {}

LogFileRefresher::~LogFileRefresher() {
  stop();
}

bool LogFileRefresher::doRefreshLogFile() {
  if (logPath_.empty()) return false;
  const int64_t today = clock_().tm_mday;
  if (today == lastDay_.load()) return false;
  // Stored before the switch, so later checks on the same day return false.
  lastDay_ = today;
  recreate_(logPath_);
  return true;
}

void LogFileRefresher::start(std::chrono::milliseconds interval) {
  doRefreshLogFile();
  std::lock_guard lock(mu_);
  // A second start() does nothing, nor does one after stop(), since stopping_ is not reset.
  if (timer_.joinable() || stopping_) return;
  timer_ = std::thread([this, interval] { timerLoop(interval); });
}

void LogFileRefresher::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread cannot join itself, so a stop() from inside the check skips the join.
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

void LogFileRefresher::timerLoop(std::chrono::milliseconds interval) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value: false when the interval ran out, which leads to a
  // check, and true once stopping_ is set, which ends the loop.
  while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
    // The check may log and switch files: run it without holding our lock
    // so that stop() never waits behind it for more than one check.
    lock.unlock();
    doRefreshLogFile();
    lock.lock();
  }
}

}  // namespace notification::config
