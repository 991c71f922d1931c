// Routes the service log's console lines into memory for the life of the
// object, so a test can look for the lines a routine wrote.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace nftest {

class CapturedLog {
 public:
  CapturedLog() {
    nflog::Options options;
    // The sink owns the lines: a thread that took the logger before it was
    // replaced may still write through it after this object is gone.
    options.console = [lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->items.emplace_back(line);
    };
    nflog::setLogger(nflog::New("debug", "debug", "", options));
  }
  ~CapturedLog() { nflog::setLogger(nflog::New("debug", "debug", "")); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line so far, each with its line feed.
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->items;
  }
  // The lines so far as one text.
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line;
    return out;
  }
  // Whether some line contains `part`.
  bool has(std::string_view part) const {
    for (const auto& line : lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> items;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace nftest
