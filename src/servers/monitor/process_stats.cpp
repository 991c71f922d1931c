#include "servers/monitor/process_stats.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file_read.h"

namespace monitor {
namespace {

namespace fs = std::filesystem;

// Empty when the file cannot be read: the figure it feeds is then left out.
std::string readWholeFile(const std::string& path) {
  std::string content;
  if (base::readFile(path, content)) content.clear();
  return content;
}

int64_t countEntries(const char* dir) {
  std::error_code ec;
  int64_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The fields of /proc/<pid>/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses.
std::vector<std::string> statFieldsAfterName(const std::string& stat) {
  std::vector<std::string> fields;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

double uptimeSeconds() {
  // Field 22 of the stat line (index 19 after the name) is the start time in
  // clock ticks after boot.
  std::vector<std::string> fields = statFieldsAfterName(readWholeFile("/proc/self/stat"));
  double bootUptime = 0;
  std::istringstream(readWholeFile("/proc/uptime")) >> bootUptime;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (fields.size() < 20 || ticks <= 0) return 0;
  double started = std::strtod(fields[19].c_str(), nullptr) / static_cast<double>(ticks);
  return std::max(0.0, bootUptime - started);
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats s;
  uint64_t sizePages = 0, residentPages = 0;
  std::istringstream(readWholeFile("/proc/self/statm")) >> sizePages >> residentPages;
  s.residentBytes = residentPages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  struct mallinfo2 mi = ::mallinfo2();
  s.heapInuseBytes = mi.uordblks + mi.hblkhd;
  s.heapTotalBytes = mi.arena + mi.hblkhd;
  s.heapFreeBytes = mi.fordblks;
  s.mmapBytes = mi.hblkhd;
  s.threads = countEntries("/proc/self/task");
  // The directory iterator holds one descriptor of its own while counting.
  s.openFiles = std::max<int64_t>(0, countEntries("/proc/self/fd") - 1);
  s.uptimeSeconds = uptimeSeconds();
  return s;
}

std::vector<ThreadInfo> readThreads() {
  std::vector<ThreadInfo> threads;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    ThreadInfo t;
    std::string dir = it->path().string();
    t.tid = std::strtoll(it->path().filename().c_str(), nullptr, 10);
    t.name = readWholeFile(dir + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::vector<std::string> fields = statFieldsAfterName(readWholeFile(dir + "/stat"));
    if (!fields.empty()) t.state = fields[0];
    threads.push_back(std::move(t));
  }
  std::sort(threads.begin(), threads.end(),
            [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return threads;
}

std::vector<std::string> readCmdline() {
  std::vector<std::string> args;
  std::string raw = readWholeFile("/proc/self/cmdline");
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace monitor
