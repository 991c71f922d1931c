// Routes the service log into a string for the life of the object, so a test
// can look for the lines a routine wrote.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace nftest {

class CapturedLog {
 public:
  CapturedLog() {
    nflog::Options options;
    options.console = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    };
    nflog::setLogger(nflog::New("debug", "debug", "", 0, options));
  }
  ~CapturedLog() { nflog::setLogger(nflog::New("debug", "debug", "", 0)); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace nftest
