// Serving the log directory: files and listings, never anything outside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace monitor {

// What to answer for one request under the log directory.
struct LogReply {
  int status = 404;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;      // the listing or the error text
  std::string filePath;  // status 200 with a file: the file to send
  std::string location;  // status 301: where to
};

// The directory a configured log path names, absolute and cleaned
// ("log/notification" -> "<cwd>/log/notification").
std::filesystem::path logDirectory(const std::string& logPath);

// The reply for `rest`, the decoded request path after "/logs/". Dot
// segments are refused outright; anything that resolves (symlinks followed)
// outside `dir`, or is neither a regular file nor a directory, is not found.
LogReply serveLogPath(const std::filesystem::path& dir, std::string_view rest);

// True when a path has a "." or ".." segment.
bool hasDotSegment(std::string_view path);

}  // namespace monitor
