#include "log/log.h"

#include <cctype>
#include <cstdlib>

#include "base/escape_text.h"

namespace nflog {

constinit LoggerSlot gLogger;

int getLevelByString(std::string_view strLevel) {
  std::string lower(strLevel);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return LevelDebug;
  if (lower == "release") return LevelRelease;
  if (lower == "error") return LevelError;
  if (lower == "fatal") return LevelFatal;
  return LevelDebug;
}

std::string timeHeader(const std::tm& now) {
  return fmt::format("{:02d}-{:02d} {:02d}:{:02d}:{:02d}", now.tm_mon + 1, now.tm_mday, now.tm_hour,
                     now.tm_min, now.tm_sec);
}

Logger::Logger(int consoleLevel, int fileLevel, ConsoleSink console, LocalClock clock,
               std::unique_ptr<FileWriter> file)
    : consoleLevel_(consoleLevel),
      console_(console ? std::move(console) : stdoutSink()),
      fileLevel_(fileLevel),
      clock_(clock ? std::move(clock) : LocalClock(&localNow)),
      file_(std::move(file)) {}

void Logger::doPrintf(std::string_view color, int level, std::string_view printLevel,
                      std::string_view format, fmt::format_args args) {
  // The message is formatted once; each sink puts its own prefix before it.
  // Whatever a caller put in it stays on this one line: line breaks and
  // other control bytes are written as escapes (a final line feed stays).
  std::string message = vformatPrintf(format, args);
  const bool lineFeed = !message.empty() && message.back() == '\n';
  if (lineFeed) message.pop_back();
  message = base::escapeControl(message);
  if (lineFeed) message.push_back('\n');
  auto finish = [](std::string& line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
  };

  if (level >= consoleLevel_ && console_) {
    std::string line = fmt::format("{} {} {} {} {}", timeHeader(clock_()), color, printLevel,
                                   kColorReset, message);
    finish(line);
    console_(line);
  }
  if (level >= fileLevel_) {
    std::string line = timeHeader(clock_());
    line.append(printLevel).append(message);
    finish(line);
    std::lock_guard<std::mutex> lock(fileMu_);
    if (file_) file_->writeLine(line);
  }
  if (level == LevelFatal) std::exit(1);
}

void Logger::recreateFileLog(const std::string& pathname) {
  // Opened outside the lock so that logging threads wait only for the swap.
  std::unique_ptr<FileWriter> next = createFileLogger(pathname, fileLevel_, console_, clock_);
  {
    std::lock_guard<std::mutex> lock(fileMu_);
    file_.swap(next);
  }
  // `next` now holds the previous file, closed here after no line can reach it.
}

std::string Logger::filePath() const {
  std::lock_guard<std::mutex> lock(fileMu_);
  return file_ ? file_->path() : std::string();
}

std::shared_ptr<Logger> New(std::string_view consoleLevel, std::string_view fileLevel,
                            const std::string& pathname, Options options) {
  int console = getLevelByString(consoleLevel);
  int file = getLevelByString(fileLevel);
  ConsoleSink sink = options.console ? std::move(options.console) : stdoutSink();
  LocalClock clock = options.clock ? std::move(options.clock) : LocalClock(&localNow);
  auto writer = createFileLogger(pathname, file, sink, clock);
  return std::make_shared<Logger>(console, file, std::move(sink), std::move(clock),
                                  std::move(writer));
}

// The slots' lock lives outside the slot, so that a slot stays constant-
// initialised where std::mutex has no constexpr constructor (MinGW's
// winpthreads); like the logger, it is never freed.
static std::mutex& slotMutex() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}

std::shared_ptr<Logger> LoggerSlot::load() {
  std::lock_guard<std::mutex> lock(slotMutex());
  if (current_ == nullptr) {
    current_ = new std::shared_ptr<Logger>(
        std::make_shared<Logger>(LevelDebug, LevelDebug, ConsoleSink(), LocalClock(), nullptr));
  }
  return *current_;
}

void LoggerSlot::store(std::shared_ptr<Logger> logger) {
  if (!logger) return;
  std::shared_ptr<Logger> previous;
  std::lock_guard<std::mutex> lock(slotMutex());
  if (current_ == nullptr) {
    current_ = new std::shared_ptr<Logger>(std::move(logger));
  } else {
    previous = std::move(*current_);  // released after the lock, in case it is the last owner
    *current_ = std::move(logger);
  }
}

void setLogger(std::shared_ptr<Logger> logger) {
  gLogger.store(std::move(logger));
}

void RecreateFileLog(const std::string& pathname) {
  gLogger.load()->recreateFileLog(pathname);
}

}  // namespace nflog
