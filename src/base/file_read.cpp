/*
 * Appends a file to a string in 8 KiB pieces.
 */
#include "base/file_read.h"

#include <cerrno>
#include <cstdio>

namespace base {

FileReadFailure readFile(const std::string& path, std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // EIO replaces a zero errno, which would read as success.
  if (f == nullptr) return {"open", errno != 0 ? errno : EIO};
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  FileReadFailure failure;
  // Taken before fclose, which may change errno.
  if (std::ferror(f)) failure = {"read", errno != 0 ? errno : EIO};
  std::fclose(f);
  return failure;
}

}  // namespace base
