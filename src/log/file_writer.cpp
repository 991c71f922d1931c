/*
 * Opens date-named log files and appends lines to them. createFileLogger makes the directory,
 * names the file from the clock and the level, and hands the open descriptor to a FileWriter,
 * which closes it when destroyed. The name is fixed at opening, so moving to the next hour's or
 * day's file takes another call.
 */
#include "log/file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "log/console.h"  // writeAll

namespace nflog {

namespace {

int openAppend(const std::string& path) {
#ifdef _WIN32
  // _O_BINARY keeps the C runtime from turning each line feed into CR LF.
  return ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  // Logs name callers and users: readable by the service's group, not by all.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
#endif
}

}  // namespace

std::tm localNow() {
  std::time_t t = std::time(nullptr);
  std::tm out{};
#ifdef _WIN32
  ::localtime_s(&out, &t);
#else
  ::localtime_r(&t, &out);
#endif
  return out;
}

FileWriter::~FileWriter() {
#ifdef _WIN32
  ::_close(fd_);
#else
  ::close(fd_);
#endif
}

void FileWriter::writeLine(std::string_view text) {
  std::string line;
  std::string_view out = text;
  // The line feed joins the text in one buffer so that both go out in the same write; text that
  // already ends in one is written without a copy.
  if (out.empty() || out.back() != '\n') {
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    out = line;
  }
  writeAll(fd_, out);  // logging failures are not reported
}

// tm counts years from 1900 and months from 0: tm_year 99, tm_mon 0, tm_mday 5, tm_hour 7 give
// "1999010507.log" at level 0 and "19990105.log" otherwise.
std::string logFileName(const std::tm& now, int level) {
  if (level == 0) {
    return fmt::format("{}{:02d}{:02d}{:02d}.log", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                       now.tm_hour);
  }
  return fmt::format("{}{:02d}{:02d}.log", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
}

std::unique_ptr<FileWriter> createFileLogger(const std::string& pathName, int level,
                                             const ConsoleSink& announce, const LocalClock& clock) {
  if (pathName.empty()) return nullptr;
  std::error_code ec;
  std::filesystem::create_directories(pathName, ec);  // a failure shows when opening
  std::string fileName = logFileName(clock(), level);
  // Announced before the open is tried, so the line appears even when the file does not open.
  announce(fmt::format("createFileLogger pathName={} fileName={} level={}\n", pathName, fileName,
                       level));
  std::string path = pathName + "/" + fileName;
  int fd = openAppend(path);
  if (fd < 0) return nullptr;
  return std::make_unique<FileWriter>(fd, std::move(path));
}

}  // namespace nflog
