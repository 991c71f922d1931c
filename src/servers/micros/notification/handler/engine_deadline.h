// The deadline of the call the current thread serves, which bounds the
// engine's work for it. The RPC methods set it from the caller's deadline;
// an engine reads it for every round trip it makes on that call's behalf.
//
//   EngineDeadline scope(context.deadline);
//   mgr->onUserEnter(id);  // the Redis engine gives up at the deadline
#pragma once

#include <chrono>
#include <optional>

namespace notification::handler {

class EngineDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit EngineDeadline(std::optional<TimePoint> deadline) : previous_(current_) {
    current_ = deadline;
  }
  ~EngineDeadline() { current_ = previous_; }
  EngineDeadline(const EngineDeadline&) = delete;
  EngineDeadline& operator=(const EngineDeadline&) = delete;

  // The innermost scope's deadline on this thread; empty outside any.
  static std::optional<TimePoint> current() { return current_; }

 private:
  static inline thread_local std::optional<TimePoint> current_;
  std::optional<TimePoint> previous_;
};

}  // namespace notification::handler
