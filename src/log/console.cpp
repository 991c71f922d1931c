/*
 * Lets a console without ANSI support of its own show coloured log lines. splitAnsi cuts a line
 * into plain runs and colour sequences, applySgr folds each sequence's parameters into an
 * attribute value, and ColourAdapter sends both to the device in order. The adapter keeps the
 * attributes between lines, so a colour left open at the end of one line carries into the next.
 * colourSink wraps one adapter as a sink.
 */
#include "log/console.h"

#include <charconv>
#include <memory>
#include <mutex>

namespace nflog {

namespace {

// Foreground bits fill 0x0F and background bits 0xF0 in the same colour order, which is why
// applySgr can shift a foreground value left by 4 to get the background.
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

}  // namespace

// Items are applied left to right, each to the result of the one before. With current and initial
// at 0x07, "97;46" first gives 0x0F; then index 6 maps to 0x03, shifted to 0x30, for 0x3F.
uint16_t applySgr(uint16_t current, uint16_t initial, std::string_view params) {
  if (params.empty()) return initial;
  while (true) {
    size_t semi = params.find(';');
    std::string_view item = params.substr(0, semi);
    // from_chars leaves -1 in place when an item holds no number or one too large for int, and
    // then no branch below matches.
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

namespace {

// Passes lines on unchanged, or, when the console does not process colour
// sequences, as text runs and attribute changes, starting from the
// attributes the console had when the sink was made.
class ColourAdapter {
 public:
  explicit ColourAdapter(std::shared_ptr<ConsoleDevice> device)
      : device_(std::move(device)),
        translate_(!device_->processesSequences()),
        initial_(translate_ ? device_->attributes() : 0),
        current_(initial_) {}

  void write(std::string_view line) {
    // Held for the whole line, so the runs and colours of two lines cannot mix on the device.
    std::lock_guard lock(mu_);
    if (!translate_) return device_->write(line);
    splitAnsi(
        line, [this](std::string_view run) { device_->write(run); },
        [this](std::string_view params) {
          uint16_t next = applySgr(current_, initial_, params);
          if (next != current_) device_->setAttributes(next);
          current_ = next;
        });
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<ConsoleDevice> device_;
  const bool translate_;
  const uint16_t initial_;
  uint16_t current_;  // guarded by mu_
};

}  // namespace

ConsoleSink colourSink(std::shared_ptr<ConsoleDevice> device) {
  // std::function needs a copyable target and the adapter holds a mutex, so copies of the sink
  // share one adapter, with its lock and its current attributes.
  auto adapter = std::make_shared<ColourAdapter>(std::move(device));
  return [adapter](std::string_view line) { adapter->write(line); };
}

}  // namespace nflog
