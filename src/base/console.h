// The transport's diagnostic console: one process-wide writer on standard
// output, apart from the service logger.
//
// A line reads "2024/01/23 09:05:03 server.cpp:412: ERROR: text": local date
// and time, the base name and line of the statement that wrote it, the level
// tag (coloured on a terminal) and the text. The level threshold comes from
// NF_RPC_LOG_LEVEL, read once when the writer is created: 2 (the default)
// writes error lines, 3 adds warnings, 4 information, 5 debug, 1 or less none
// of them. Fatal lines are always written and end the process with status 1.
//
//   base::console::errorf("failed to read request: %v", err);   // Go-style format
//   base::console::warn("dial failed:", err);                   // plain operands
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/go_format.h"

namespace base::console {

// Where a line was written: file and line of the calling statement. (The
// compiler built-ins serve on every compiler this project uses, including
// those whose standard library lacks a usable std::source_location.)
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file = "";
  unsigned line = 0;
};

enum class Level : int { Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5 };

inline constexpr const char* kLevelVariable = "NF_RPC_LOG_LEVEL";
inline constexpr int kDefaultThreshold = 2;

// The threshold for the variable's text: a decimal integer (optional sign;
// digits beyond the 64-bit range saturate), anything else (missing, empty,
// not a number) gives the default.
int parseThreshold(const char* text);

// Colours are off when NO_COLOR is non-empty, TERM is "dumb" or standard
// output is not a terminal.
bool wantColor(const char* noColor, const char* term, bool stdoutIsTerminal);

struct Options {
  int threshold = kDefaultThreshold;
  bool color = false;
};

// Reads NF_RPC_LOG_LEVEL, NO_COLOR, TERM and whether stdout is a terminal.
Options optionsFromEnvironment();

class Writer {
 public:
  // Receives each finished line (line feed included) in one piece.
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Defaults: standard output, the system clock.
  explicit Writer(Options options, Sink sink = {}, Clock clock = {});

  bool enabled(Level level) const {
    return level == Level::Fatal || static_cast<int>(level) <= threshold_.load();
  }

  // Writes one line when the level is enabled, ending it with a line feed of
  // its own (a text that ends in one gets a second). A fatal line ends the
  // process.
  void write(Level level, const SourceLocation& where, std::string_view text);

  // Swaps the settings, sink and clock at once (tests and tools).
  void reset(Options options, Sink sink = {}, Clock clock = {});

  // Builds the line without writing it.
  std::string formatLine(Level level, const SourceLocation& where, std::string_view text) const;

 private:
  std::atomic<int> threshold_;
  bool color_;
  Sink sink_;
  Clock clock_;
  mutable std::mutex mutex_;
};

// The process-wide writer, created from the environment on first use.
Writer& writer();

// A format string that remembers where it was written.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text, SourceLocation where = SourceLocation::current())
      : text(text), where(where) {}
  std::string_view text;
  SourceLocation where;
};

namespace detail {
template <class... Args>
void writef(Level level, const Format& format, const Args&... args) {
  Writer& w = writer();
  if (!w.enabled(level)) return;
  w.write(level, format.where, formatGo(format.text, args...));
}
}  // namespace detail

template <class... Args>
void debugf(Format format, const Args&... args) {
  detail::writef(Level::Debug, format, args...);
}
template <class... Args>
void infof(Format format, const Args&... args) {
  detail::writef(Level::Info, format, args...);
}
template <class... Args>
void warnf(Format format, const Args&... args) {
  detail::writef(Level::Warning, format, args...);
}
template <class... Args>
void errorf(Format format, const Args&... args) {
  detail::writef(Level::Error, format, args...);
}
template <class... Args>
[[noreturn]] void fatalf(Format format, const Args&... args) {
  detail::writef(Level::Fatal, format, args...);
  std::abort();  // not reached: a fatal line ends the process
}

// Plain forms: debug(a, b, ...) writes the operands as Go's print does. These
// are class templates so that the call site's position can follow the
// operands as a defaulted constructor argument.
#define NF_CONSOLE_PLAIN_(name, level)                                            \
  template <class... Args>                                                        \
  struct name {                                                                   \
    name(const Args&... args, SourceLocation where = SourceLocation::current()) { \
      Writer& w = writer();                                                       \
      if (w.enabled(level)) w.write(level, where, printGo(args...));              \
    }                                                                             \
  };                                                                              \
  template <class... Args>                                                        \
  name(const Args&...) -> name<Args...>;

NF_CONSOLE_PLAIN_(debug, Level::Debug)
NF_CONSOLE_PLAIN_(info, Level::Info)
NF_CONSOLE_PLAIN_(warn, Level::Warning)
NF_CONSOLE_PLAIN_(error, Level::Error)
NF_CONSOLE_PLAIN_(fatal, Level::Fatal)
#undef NF_CONSOLE_PLAIN_

}  // namespace base::console

// The transport's code names this as rpc::console:: from before it moved to base.
namespace rpc::console {
using namespace ::base::console;  // NOLINT(google-build-using-namespace)
}  // namespace rpc::console
