// Helpers shared by the logger tests: a captured console, a fixed clock and
// a temporary log directory.
#pragma once

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"

namespace nflog::testing {

class CapturedConsole {
 public:
  ConsoleSink sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// 2024-01-23 09:05:03 local time.
inline std::tm fixedTime() {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 23;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

class TempDir {
 public:
  // A new directory of its own (as mkdtemp makes, which Windows lacks).
  TempDir() {
    std::random_device random;
    for (;;) {
      auto dir = std::filesystem::temp_directory_path() / ("nflog-" + std::to_string(random()));
      if (std::filesystem::create_directory(dir)) {
        path_ = dir.string();
        return;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace nflog::testing
