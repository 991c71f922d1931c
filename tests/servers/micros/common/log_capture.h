// Service-logger lines, captured while the object lives.
#pragma once

#include <memory>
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
    // The sink owns the lines: a thread that took the logger before it was
    // replaced may still write through it after this object is gone.
    options.console = [lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->items.emplace_back(line);
    };
    nflog::setLogger(nflog::New("debug", "fatal", "", 0, options));
  }
  ~CapturedLog() { nflog::setLogger(nflog::New("debug", "debug", "", 0)); }

  bool has(std::string_view text) const {
    std::lock_guard lock(lines_->mutex);
    for (const auto& line : lines_->items) {
      if (line.find(text) != std::string::npos) return true;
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

}  // namespace common::testing
