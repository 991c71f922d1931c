// Routes the service log into a string for the life of the object, so a test
// can look for the lines a routine wrote.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace nftest {

class CapturedLog {
 public:
  CapturedLog() {
    nflog::Options options;
    // The sink owns the text: a thread that took the logger before it was
    // replaced may still write through it after this object is gone.
    options.console = [text = text_](std::string_view line) {
      std::lock_guard lock(text->mutex);
      text->value += line;
    };
    nflog::setLogger(nflog::New("debug", "debug", "", 0, options));
  }
  ~CapturedLog() { nflog::setLogger(nflog::New("debug", "debug", "", 0)); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() {
    std::lock_guard lock(text_->mutex);
    return text_->value;
  }

 private:
  struct Text {
    std::mutex mutex;
    std::string value;
  };
  std::shared_ptr<Text> text_ = std::make_shared<Text>();
};

}  // namespace nftest
