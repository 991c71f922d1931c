// The process-wide service logger.
//
// Every module logs through the free functions below, which write through
// the current gLogger:
//
//   nflog::Debug("redis.InitPool already inited");
//   nflog::Release("side service [%s] running in port[%d]", name, port);
//
// Formats are printf-style with %v for a value's natural form (see format.h).
// A line goes to the console (coloured, behind time header and tag) when its
// level is at least the console level, and to the log file (plain) when it
// is at least the file level and a file is open.
//
// gLogger starts console-only (console and file level debug, no file). Start-
// up installs the configured one once, on the main thread:
//
//   nflog::setLogger(nflog::New(conf.ConsoleLevel, conf.FileLevel, conf.LogPath, 0));
//
// and a timer switches to a new date-named file with nflog::RecreateFileLog.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/console.h"
#include "log/file_writer.h"
#include "log/format.h"

namespace nflog {

inline constexpr int LevelDebug = 0;
inline constexpr int LevelRelease = 1;
inline constexpr int LevelError = 2;
inline constexpr int LevelFatal = 3;

inline constexpr std::string_view kColorReset = "\33[0m";
inline constexpr std::string_view kColorDebug = "\33[0m";
inline constexpr std::string_view kColorRelease = "\33[97;46m";
inline constexpr std::string_view kTagDebug = "[D]";
inline constexpr std::string_view kTagRelease = "[R]";

// "debug" 0, "release" 1, "error" 2, "fatal" 3, in any letter case; any
// other text, the empty one included, 0.
int getLevelByString(std::string_view strLevel);

// "MM-DD hh:mm:ss" of the given local time.
std::string timeHeader(const std::tm& now);

// Replacements for the console and the clock; empty members keep the real
// standard output and the system clock.
struct Options {
  ConsoleSink console;
  LocalClock clock;
};

class Logger {
 public:
  Logger(int consoleLevel, int fileLevel, ConsoleSink console, LocalClock clock,
         std::unique_ptr<FileWriter> file);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... Args>
  void debug(std::string_view format, const Args&... args) {
    if (wants(LevelDebug)) {
      doPrintf(kColorDebug, LevelDebug, kTagDebug, format,
               fmt::make_format_args(detail::logArg(args)...));
    }
  }
  template <class... Args>
  void release(std::string_view format, const Args&... args) {
    if (wants(LevelRelease)) {
      doPrintf(kColorRelease, LevelRelease, kTagRelease, format,
               fmt::make_format_args(detail::logArg(args)...));
    }
  }

  // Writes one message at `level` with colour sequence `color` and tag
  // `printLevel` to every sink whose level it reaches. Fatal ends the process.
  void doPrintf(std::string_view color, int level, std::string_view printLevel,
                std::string_view format, fmt::format_args args);

  // Opens a new date-named file under `pathname` at this logger's file level,
  // then closes the current one and makes the new one current. Lines being
  // logged meanwhile go whole to the old file or the new one. An empty or
  // unopenable path leaves file logging off until the next switch.
  void recreateFileLog(const std::string& pathname);

  int consoleLevel() const { return consoleLevel_; }
  int fileLevel() const { return fileLevel_; }
  // Path of the open log file, empty when none.
  std::string filePath() const;

 private:
  bool wants(int level) const { return level >= consoleLevel_ || level >= fileLevel_; }

  const int consoleLevel_;
  const ConsoleSink console_;
  const int fileLevel_;
  const LocalClock clock_;
  mutable std::mutex fileMu_;  // guards file_: its writes and its switch
  std::unique_ptr<FileWriter> file_;
};

// Builds a logger from level texts; opens its file under `pathname` (none
// when empty). Never fails: an unopenable file leaves it console-only.
std::shared_ptr<Logger> New(std::string_view consoleLevel, std::string_view fileLevel,
                            const std::string& pathname, Options options = {});

// Holder of the process-wide logger. Loads and stores are safe from any
// thread; a logger that was loaded stays alive while its user holds it.
class LoggerSlot {
 public:
  constexpr LoggerSlot() = default;
  // The current logger; the console-only default on first use.
  std::shared_ptr<Logger> load();
  void store(std::shared_ptr<Logger> logger);

 private:
  // Allocated on first use and never freed, so that threads still logging
  // while the process exits find a live logger.
  std::shared_ptr<Logger>* current_ = nullptr;
};

extern constinit LoggerSlot gLogger;

// Installs `logger` as gLogger (a null pointer is ignored).
void setLogger(std::shared_ptr<Logger> logger);

// Switches gLogger's file.
void RecreateFileLog(const std::string& pathname);

template <class... Args>
void Debug(std::string_view format, const Args&... args) {
  gLogger.load()->debug(format, args...);
}

template <class... Args>
void Release(std::string_view format, const Args&... args) {
  gLogger.load()->release(format, args...);
}

}  // namespace nflog
