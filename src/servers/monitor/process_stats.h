// Figures about this process read from the system (/proc and the allocator).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace monitor {

struct ProcessStats {
  uint64_t residentBytes = 0;
  uint64_t heapInuseBytes = 0;  // bytes handed out by malloc
  uint64_t heapTotalBytes = 0;  // bytes malloc holds from the system
  uint64_t heapFreeBytes = 0;   // held but not handed out
  uint64_t mmapBytes = 0;       // large blocks mapped directly
  int64_t threads = 0;
  int64_t openFiles = 0;
  double uptimeSeconds = 0;
};

struct ThreadInfo {
  int64_t tid = 0;
  std::string name;
  std::string state;  // the one-letter state from /proc, e.g. "S"
};

ProcessStats readProcessStats();
std::vector<ThreadInfo> readThreads();
std::vector<std::string> readCmdline();

}  // namespace monitor
