// Figures about this process on Windows: memory, threads, handles and start
// time from the system's process APIs. The C runtime's heap keeps no totals
// to read, so the heap figures stay 0 there; "open files" counts the
// process's handles, the nearest Windows counterpart.
#include <windows.h>
// after windows.h
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>

#include "servers/monitor/process_stats.h"

namespace monitor {
namespace {

std::string narrow(const wchar_t* text) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

uint64_t asCount(FILETIME t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Calls `onThread` for every thread of this process.
template <class F>
void forEachThread(F onThread) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  DWORD self = ::GetCurrentProcessId();
  for (BOOL ok = ::Thread32First(snap, &entry); ok; ok = ::Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == self) onThread(entry.th32ThreadID);
  }
  ::CloseHandle(snap);
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats s;
  PROCESS_MEMORY_COUNTERS pmc{};
  if (::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) {
    s.residentBytes = pmc.WorkingSetSize;
  }
  forEachThread([&](DWORD) { ++s.threads; });
  DWORD handles = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &handles)) s.openFiles = handles;
  FILETIME created, exited, kernel, user, now;
  if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    ::GetSystemTimeAsFileTime(&now);
    uint64_t ticks = asCount(now) > asCount(created) ? asCount(now) - asCount(created) : 0;
    s.uptimeSeconds = static_cast<double>(ticks) / 1e7;  // 100 ns units
  }
  return s;
}

std::vector<ThreadInfo> readThreads() {
  std::vector<ThreadInfo> threads;
  forEachThread([&](DWORD id) {
    ThreadInfo t;
    t.tid = id;
    threads.push_back(std::move(t));
  });
  std::sort(threads.begin(), threads.end(),
            [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return threads;
}

std::vector<std::string> readCmdline() {
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

}  // namespace monitor
