// Where a request to stop the process comes from, kept apart from what
// stopping does: SIGTERM and SIGINT (stop_requests.cpp); on Windows Ctrl-C,
// Ctrl-Break and the closing of the console (stop_requests_win.cpp). Beside
// them SIGHUP, the request to read the TLS files again.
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

class ReloadRequests {
 public:
  // Stops watching; SIGHUP gets its default action back.
  virtual ~ReloadRequests() = default;
};

// Watches SIGHUP on a thread of its own and calls `onRequest` there once
// per signal; meanwhile SIGHUP no longer ends the process. Windows has no
// such signal: there the watcher watches nothing.
std::unique_ptr<ReloadRequests> watchReloadRequests(std::function<void()> onRequest);

}  // namespace common
