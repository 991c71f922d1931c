// Runs a test inside a fresh temporary working directory, so that relative
// paths (serviceconf/, log/) land there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempCwd {
 public:
  TempCwd() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nfconf.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~TempCwd() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

  void write(const std::string& relPath, const std::string& text) {
    std::filesystem::path p = dir_ / relPath;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_;
};

// A fixed local time: 2024-01-23 at `hour`:05:03 unless changed.
inline std::tm fixedTime(int mday, int hour) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
