// Captures gLogger's console lines for one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace registry::testing {

class LogCapture {
 public:
  LogCapture() {
    nflog::Options o;
    o.console = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    nflog::setLogger(nflog::New("debug", "debug", "", 0, o));
  }
  ~LogCapture() { nflog::setLogger(nflog::New("debug", "debug", "", 0)); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace registry::testing
