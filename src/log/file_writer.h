// Log files: the line writer on an open file, and the opening of a date-named
// file in the log directory.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "log/console.h"

namespace nflog {

// Local broken-down time of "now"; replaceable so tests can fix the time.
using LocalClock = std::function<std::tm()>;

// The system clock in local time.
std::tm localNow();

// A line writer on a log file opened for appending. It owns the file and
// closes it when destroyed. Each line is one write call; callers serialise
// lines (the Logger does, under the lock that also guards switching files).
class FileWriter {
 public:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Writes `text`, adding a line feed when it does not end with one.
  void writeLine(std::string_view text);
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// "YYYYMMDDHH.log" when `level` is debug (0), "YYYYMMDD.log" otherwise.
std::string logFileName(const std::tm& now, int level);

// Opens pathName/<date-named file> for appending, creating the directory
// (with parents) and the file (mode 0644) as needed, and announces it on
// `announce`. Empty pathName, or a file that cannot be opened: nullptr.
std::unique_ptr<FileWriter> createFileLogger(const std::string& pathName, int level,
                                             const ConsoleSink& announce, const LocalClock& clock);

}  // namespace nflog
