// Console output of the logger: whole-line writes to standard output and the
// colour adapter for consoles that do not interpret ANSI colour sequences.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace nflog {

// Receives one whole line of console output, line feed included, and writes
// it at once. The logger's console sink is replaceable so tests can capture it.
using ConsoleSink = std::function<void(std::string_view line)>;

// Writes all of `data` to `fd`, continuing after short and interrupted
// writes; a failed write drops the rest, as there is nowhere to report it.
void writeAll(int fd, std::string_view data);

// The sink on standard output (file descriptor 1). Each line goes out in a
// single write (retried only for the rest of a short write), serialised with
// every other line of this sink. On a Windows console that does not process
// colour sequences, they become text-attribute changes (colourSink over the
// console, console_win.cpp); everywhere else they pass through unchanged.
ConsoleSink stdoutSink();

// A console as the colour adapter sees it: the Windows console in the
// program, a recording stand-in in tests.
class ConsoleDevice {
 public:
  virtual ~ConsoleDevice() = default;
  // True when the console interprets colour sequences itself.
  virtual bool processesSequences() const = 0;
  // The current text attributes (attr:: bits).
  virtual uint16_t attributes() const = 0;
  virtual void setAttributes(uint16_t attributes) = 0;
  virtual void write(std::string_view text) = 0;
};

// A sink that writes each line to `device` whole, serialised with the other
// lines of this sink: unchanged when the device processes colour sequences,
// otherwise as its text runs with each colour sequence turned into an
// attribute change (a change to the same attributes is left out).
ConsoleSink colourSink(std::shared_ptr<ConsoleDevice> device);

// Windows console text attribute bits (same values as the Win32 constants).
namespace attr {
inline constexpr uint16_t kFgBlue = 0x01, kFgGreen = 0x02, kFgRed = 0x04, kFgBright = 0x08;
inline constexpr uint16_t kBgBlue = 0x10, kBgGreen = 0x20, kBgRed = 0x40, kBgBright = 0x80;
}  // namespace attr

// Applies the parameters of one SGR sequence ("ESC [ params m", params such
// as "97;46") to the console attributes `current`. Code 0 (and an empty
// list) restores `initial`. Unknown codes are ignored.
uint16_t applySgr(uint16_t current, uint16_t initial, std::string_view params);

// Splits `text` into plain runs and SGR sequences, calling onText for each
// run and onSgr with the parameters of each sequence, in order. Other
// escape sequences are passed on as text.
void splitAnsi(std::string_view text, const std::function<void(std::string_view)>& onText,
               const std::function<void(std::string_view)>& onSgr);

}  // namespace nflog
