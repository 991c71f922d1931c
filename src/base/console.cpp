/*
 * Formats log lines with local time, source position and level, and hands them to a sink, which is
 * standard output unless another is given. The process-wide writer takes its threshold and colour
 * choice from the environment during static initialisation. A write passes the threshold check, is
 * formatted, and then reaches the sink; a fatal line ends the process afterwards. One mutex guards
 * colour, clock and sink, but it is released between formatting and output, so lines from
 * different threads may come out in another order than their times.
 */
#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace base::console {
namespace {

// A single write may take only part of the line, so this loops over the rest and retries when a
// signal interrupts it. Any other error drops what is left.
void writeStdout(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

struct LevelStyle {
  std::string_view tag;
  std::string_view sgr;  // colour of the tag; empty for none
};

const LevelStyle& style(Level level) {
  static const LevelStyle styles[] = {
      {"FATAL", "\x1b[35m"}, {"ERROR", "\x1b[31m"}, {"WARN ", "\x1b[33m"},
      {"INFO ", "\x1b[32m"}, {"DEBUG", ""},
  };
  // Levels count from 1 in the order of this table, so level 2 picks entry 1, ERROR. Adding or
  // moving a level means changing both.
  return styles[static_cast<int>(level) - 1];
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Takes a whole decimal integer and clamps it to 1 to 5: "+3" gives 3, "9" gives 5, "-4" gives 1,
// while "3x" gives the default.
int parseThreshold(const char* text) {
  if (text == nullptr) return kDefaultThreshold;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars accepts a minus but no plus, so without this check "+-3" would read as -3.
    if (!s.empty() && s.front() == '-') return kDefaultThreshold;
  }
  if (s.empty()) return kDefaultThreshold;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Checked before the range error, because from_chars moves past all the digits even when the
  // value overflows; a long number with trailing text is thus still rejected.
  if (end != s.data() + s.size()) return kDefaultThreshold;
  if (ec == std::errc::result_out_of_range) {
    // Still a decimal integer, only a long one: it saturates.
    value = s.front() == '-' ? LLONG_MIN : LLONG_MAX;
  } else if (ec != std::errc()) {
    return kDefaultThreshold;
  }
  if (value < 1) return 1;  // writes fatal lines only, like every number below 2
  if (value > 5) return 5;
  return static_cast<int>(value);
}

bool wantColor(const char* noColor, const char* term, bool stdoutIsTerminal) {
  if (noColor != nullptr && noColor[0] != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return stdoutIsTerminal;
}

Options optionsFromEnvironment() {
  Options o;
  o.threshold = parseThreshold(std::getenv(kLevelVariable));
  o.color = wantColor(std::getenv("NO_COLOR"), std::getenv("TERM"), ::isatty(STDOUT_FILENO) == 1);
  return o;
}

Writer::Writer(Options options, Sink sink, Clock clock) : threshold_(options.threshold) {
  reset(options, std::move(sink), std::move(clock));
}

void Writer::reset(Options options, Sink sink, Clock clock) {
  std::lock_guard lock(mutex_);
  threshold_.store(options.threshold);
  color_ = options.color;
  sink_ = sink ? std::move(sink) : Sink(&writeStdout);
  clock_ = clock ? std::move(clock) : Clock(&std::chrono::system_clock::now);
}

std::string Writer::formatLine(Level level, const SourceLocation& where,
                               std::string_view text) const {
  std::time_t t;
  bool color;
  {
    // The lock covers only reading the clock and the colour, which reset may replace; the
    // formatting runs without it.
    std::lock_guard lock(mutex_);
    t = std::chrono::system_clock::to_time_t(clock_());
    color = color_;
  }
  std::tm local{};
  ::localtime_r(&t, &local);
  std::string line = fmt::format(
      "{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", local.tm_year + 1900, local.tm_mon + 1,
      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, baseName(where.file), where.line);
  const LevelStyle& st = style(level);
  if (color && !st.sgr.empty()) {
    line += st.sgr;
    line += st.tag;
    line += "\x1b[0m";
  } else {
    line += st.tag;
  }
  line += ": ";
  line += text;
  // Always added, also after a text that ends in a line feed of its own.
  line += '\n';
  return line;
}

void Writer::write(Level level, const SourceLocation& where, std::string_view text) {
  if (!enabled(level)) return;
  std::string line = formatLine(level, where, text);
  {
    // Holding the mutex keeps whole lines apart, but a sink that writes to this same writer would
    // try to lock it again.
    std::lock_guard lock(mutex_);
    sink_(line);
  }
  if (level == Level::Fatal) {
    // _Exit runs no destructors or exit handlers and need not flush stdio, so open output streams
    // are flushed first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

Writer& writer() {
  // Never destroyed: threads may still write while static objects go away.
  static Writer* w = new Writer(optionsFromEnvironment());
  return *w;
}

namespace {
// The environment is read at process start, before main changes anything.
[[maybe_unused]] const Writer& startupWriter = writer();
}  // namespace

}  // namespace base::console
