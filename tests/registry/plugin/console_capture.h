// Captures the transport console's lines, warnings included, for one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/console.h"

namespace registry::testing {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    rpc::console::writer().reset(rpc::console::Options{3, false}, [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~ConsoleCapture() { rpc::console::writer().reset(rpc::console::optionsFromEnvironment()); }

  // Each line as "<TAG>: <text>" without date, position or line feed.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      for (const std::string tag : {"ERROR: ", "WARN : "}) {
        if (size_t at = line.find(tag); at != std::string::npos) {
          std::string text = line.substr(at);
          if (!text.empty() && text.back() == '\n') text.pop_back();
          out.push_back(std::move(text));
          break;
        }
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace registry::testing
