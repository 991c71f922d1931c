// Service-logger lines, captured while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace common::testing {

class CapturedLog {
 public:
  CapturedLog() {
    nflog::Options options;
    options.console = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    nflog::setLogger(nflog::New("debug", "fatal", "", 0, options));
  }
  ~CapturedLog() { nflog::setLogger(nflog::New("debug", "debug", "", 0)); }

  bool has(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace common::testing
