#include "log/console.h"

#include <cerrno>
#include <charconv>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace nflog {

namespace {

constexpr uint16_t kFgMask = attr::kFgBlue | attr::kFgGreen | attr::kFgRed | attr::kFgBright;
constexpr uint16_t kBgMask = attr::kBgBlue | attr::kBgGreen | attr::kBgRed | attr::kBgBright;

// ANSI colour index (0 black .. 7 white: bit 0 red, bit 1 green, bit 2 blue)
// to foreground attribute bits.
uint16_t ansiToFg(int index) {
  uint16_t a = 0;
  if (index & 1) a |= attr::kFgRed;
  if (index & 2) a |= attr::kFgGreen;
  if (index & 4) a |= attr::kFgBlue;
  return a;
}

std::mutex& stdoutMutex() {
  static std::mutex mu;
  return mu;
}

#ifdef _WIN32
// Translates colour sequences into attribute changes on a console that does
// not process them itself.
class WindowsConsole {
 public:
  WindowsConsole() {
    handle_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (handle_ != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle_, &mode) &&
        (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        ::GetConsoleScreenBufferInfo(handle_, &info)) {
      translate_ = true;
      initial_ = current_ = info.wAttributes;
    }
  }

  bool translates() const { return translate_; }

  void write(std::string_view line) {
    splitAnsi(
        line,
        [this](std::string_view run) {
          DWORD written = 0;
          ::WriteConsoleA(handle_, run.data(), static_cast<DWORD>(run.size()), &written, nullptr);
        },
        [this](std::string_view params) {
          current_ = applySgr(current_, initial_, params);
          ::SetConsoleTextAttribute(handle_, current_);
        });
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool translate_ = false;
  uint16_t initial_ = 0;
  uint16_t current_ = 0;
};
#endif

}  // namespace

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    int n = ::_write(fd, data.data(), static_cast<unsigned>(data.size()));
    if (n <= 0) return;
#else
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed console write is lost
    }
#endif
    data.remove_prefix(static_cast<size_t>(n));
  }
}

uint16_t applySgr(uint16_t current, uint16_t initial, std::string_view params) {
  if (params.empty()) return initial;
  while (true) {
    size_t semi = params.find(';');
    std::string_view item = params.substr(0, semi);
    int code = -1;
    std::from_chars(item.data(), item.data() + item.size(), code);
    if (code == 0 && !item.empty()) {
      current = initial;
    } else if (code >= 30 && code <= 37) {
      current = (current & ~kFgMask) | ansiToFg(code - 30);
    } else if (code >= 90 && code <= 97) {
      current = (current & ~kFgMask) | ansiToFg(code - 90) | attr::kFgBright;
    } else if (code == 39) {
      current = (current & ~kFgMask) | (initial & kFgMask);
    } else if (code >= 40 && code <= 47) {
      current = (current & ~kBgMask) | static_cast<uint16_t>(ansiToFg(code - 40) << 4);
    } else if (code >= 100 && code <= 107) {
      current =
          (current & ~kBgMask) | static_cast<uint16_t>(ansiToFg(code - 100) << 4) | attr::kBgBright;
    } else if (code == 49) {
      current = (current & ~kBgMask) | (initial & kBgMask);
    } else if (code == 1) {
      current |= attr::kFgBright;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return current;
}

void splitAnsi(std::string_view text, const std::function<void(std::string_view)>& onText,
               const std::function<void(std::string_view)>& onSgr) {
  size_t runStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\33' || i + 1 >= text.size() || text[i + 1] != '[') {
      ++i;
      continue;
    }
    size_t j = i + 2;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) {
      ++j;
    }
    if (j >= text.size() || text[j] != 'm') {
      ++i;  // not a colour sequence: leave it in the text
      continue;
    }
    if (i > runStart) onText(text.substr(runStart, i - runStart));
    onSgr(text.substr(i + 2, j - i - 2));
    i = runStart = j + 1;
  }
  if (runStart < text.size()) onText(text.substr(runStart));
}

ConsoleSink stdoutSink() {
#ifdef _WIN32
  static WindowsConsole console;
  if (console.translates()) {
    return [](std::string_view line) {
      std::lock_guard<std::mutex> lock(stdoutMutex());
      console.write(line);
    };
  }
#endif
  return [](std::string_view line) {
    std::lock_guard<std::mutex> lock(stdoutMutex());
    writeAll(1, line);
  };
}

}  // namespace nflog
