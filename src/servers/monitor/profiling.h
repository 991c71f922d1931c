// The profiling paths: CPU profiles of the whole process in the gperftools
// format, and the symbol look-up that profile readers use to name the
// addresses in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace monitor {

// One CPU profile being taken. The sampling covers every thread of the
// process, 100 times a second of CPU time.
class CpuProfile {
 public:
  // Starts a profile; an error of kind Overloaded when one is already being
  // taken, Failed when the profiler cannot start.
  static base::Result<std::unique_ptr<CpuProfile>> start();
  // Stops a profile that finish() did not end.
  ~CpuProfile();
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;

  // Stops sampling and returns the profile's bytes.
  std::string finish();

 private:
  explicit CpuProfile(std::string path) : path_(std::move(path)) {}
  void stop();

  std::string path_;
  bool running_ = true;
};

// "num_symbols: N\n": the answer to a GET of the symbol path (N > 0 says
// that look-ups are served).
std::string symbolCountText();
// The most addresses one look-up answers; the rest of a longer request is
// left unanswered, so that no caller probes the address space wholesale.
inline constexpr size_t kMaxSymbolAddresses = 8192;

// The answer to a POST of the symbol path: `body` holds addresses in hex
// ("0x" optional) separated by '+'; one line per address that names a
// function, "0x<address>\t<name>", for the first kMaxSymbolAddresses.
std::string lookupSymbols(std::string_view body);
// The function that holds `address`, demangled; empty when none is known.
std::string symbolAt(uintptr_t address);

}  // namespace monitor
