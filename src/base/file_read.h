// Reading a whole file into memory (configuration, token files, /proc).
#pragma once

#include <string>

namespace base {

// Why a read failed: the step ("open" or "read") and the errno it left.
// Callers word the message in their own style.
struct FileReadFailure {
  const char* step = "";
  int err = 0;
  explicit operator bool() const { return err != 0; }
};

// Appends the bytes of the file at `path` to `content`. On a failed read,
// `content` holds what was read before the failure.
FileReadFailure readFile(const std::string& path, std::string& content);

}  // namespace base
