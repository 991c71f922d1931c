// Standard output on Windows. A console that processes colour sequences
// itself (virtual-terminal processing on), a pipe or a file gets the lines
// unchanged; any other console gets them through the colour adapter.
#include <io.h>
#include <windows.h>

#include <mutex>

#include "log/console.h"

namespace nflog {

namespace {

class WindowsConsole final : public ConsoleDevice {
 public:
  explicit WindowsConsole(HANDLE handle) : handle_(handle) {}

  bool processesSequences() const override {
    DWORD mode = 0;
    return ::GetConsoleMode(handle_, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  uint16_t attributes() const override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    return ::GetConsoleScreenBufferInfo(handle_, &info)
               ? info.wAttributes
               : attr::kFgRed | attr::kFgGreen | attr::kFgBlue;
  }
  void setAttributes(uint16_t attributes) override {
    ::SetConsoleTextAttribute(handle_, attributes);
  }
  void write(std::string_view text) override {
    while (!text.empty()) {
      DWORD written = 0;
      if (!::WriteConsoleA(handle_, text.data(), static_cast<DWORD>(text.size()), &written,
                           nullptr) ||
          written == 0) {
        return;  // a failed console write is lost
      }
      text.remove_prefix(written);
    }
  }

 private:
  HANDLE handle_;
};

// A console (not a pipe or a file) that leaves colour sequences to us.
bool needsTranslation(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0;
}

}  // namespace

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    int n = ::_write(fd, data.data(), static_cast<unsigned>(data.size()));
    if (n <= 0) return;  // a failed console write is lost
    data.remove_prefix(static_cast<size_t>(n));
  }
}

ConsoleSink stdoutSink() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (needsTranslation(out)) {
    static const ConsoleSink console = colourSink(std::make_shared<WindowsConsole>(out));
    return console;
  }
  static std::mutex mu;
  return [](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    writeAll(1, line);
  };
}

}  // namespace nflog
