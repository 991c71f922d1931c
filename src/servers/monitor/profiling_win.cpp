// Windows: there is no in-process CPU profiler (the Linux build samples with
// gperftools), so a profile request gets a clear refusal and the symbol
// path offers nothing ("num_symbols: 0").
#include "servers/monitor/profiling.h"

namespace monitor {

base::Result<std::unique_ptr<CpuProfile>> CpuProfile::start() {
  return base::Error::failed("CPU profiles are not available on this system");
}

CpuProfile::~CpuProfile() = default;

void CpuProfile::stop() {
  running_ = false;
}

std::string CpuProfile::finish() {
  return {};
}

std::string symbolCountText() {
  return "num_symbols: 0\n";
}

std::string symbolAt(uintptr_t) {
  return {};
}

std::string lookupSymbols(std::string_view) {
  return {};
}

}  // namespace monitor
