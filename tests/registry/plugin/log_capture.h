// Captures gLogger's console lines for one test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace registry::testing {

class LogCapture {
 public:
  LogCapture() {
    nflog::Options o;
    // The sink owns the lines: a thread that took the logger before it was
    // replaced may still write through it after this object is gone.
    o.console = [lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->items.emplace_back(line);
    };
    nflog::setLogger(nflog::New("debug", "debug", "", 0, o));
  }
  ~LogCapture() { nflog::setLogger(nflog::New("debug", "debug", "", 0)); }

  std::vector<std::string> lines() {
    std::lock_guard lock(lines_->mutex);
    return lines_->items;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> items;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace registry::testing
