// Where a request to stop the process comes from, kept apart from what
// stopping does: SIGTERM and SIGINT (stop_requests.cpp); on Windows Ctrl-C,
// Ctrl-Break and the closing of the console (stop_requests_win.cpp).
//
//   auto watch = common::watchStopRequests([&](std::string_view what) { server.stopAccepting(); });
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace common {

class StopRequests {
 public:
  // `what` names the request ("SIGTERM", "SIGINT").
  using Handler = std::function<void(std::string_view what)>;
  // Stops watching; the signals get their default action back.
  virtual ~StopRequests() = default;
};

// Starts watching on a thread of its own. The first request calls
// `onFirst` once on that thread, which should only set the stop going and
// return; a second request ends the process at once, by that signal.
std::unique_ptr<StopRequests> watchStopRequests(StopRequests::Handler onFirst);

}  // namespace common
