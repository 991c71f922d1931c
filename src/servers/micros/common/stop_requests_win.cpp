// Stop requests on Windows: Ctrl-C, Ctrl-Break and the closing of the
// console, taken by a console control handler. The system calls that
// handler on a thread of its own; it hands the event to the watcher's
// thread, as the signal watcher does on Linux, so the stop never runs in
// the handler.
#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "servers/micros/common/stop_requests.h"

namespace common {

namespace {

std::string_view eventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "console close";
    default:
      return "console event";
  }
}

class ConsoleStopRequests;
std::mutex gMutex;
ConsoleStopRequests* gWatcher = nullptr;  // guarded by gMutex

class ConsoleStopRequests final : public StopRequests {
 public:
  explicit ConsoleStopRequests(Handler onFirst) : onFirst_(std::move(onFirst)) {
    {
      std::lock_guard lock(gMutex);
      gWatcher = this;
    }
    thread_ = std::thread([this] { run(); });
    ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
  }

  ~ConsoleStopRequests() override {
    ::SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
    {
      std::lock_guard lock(gMutex);
      gWatcher = nullptr;
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  static BOOL WINAPI onConsoleEvent(DWORD event) {
    {
      std::lock_guard lock(gMutex);
      if (gWatcher == nullptr) return FALSE;  // the default: end the process
      gWatcher->events_.push_back(event);
      gWatcher->cv_.notify_all();  // under the lock: the watcher may be going away
    }
    if (event == CTRL_CLOSE_EVENT) {
      // The process ends when this returns (the system allows about five
      // seconds): give the graceful stop that time.
      ::Sleep(5000);
    }
    return TRUE;
  }

  void run() {
    std::unique_lock lock(gMutex);
    while (true) {
      cv_.wait(lock, [this] { return done_ || !events_.empty(); });
      if (done_) return;
      DWORD event = events_.front();
      events_.pop_front();
      if (requested_) endNow(event);
      requested_ = true;
      lock.unlock();
      onFirst_(eventName(event));
      lock.lock();
    }
  }

  [[noreturn]] static void endNow(DWORD event) {
    nflog::Release("stop: second %s, ending at once", eventName(event));
    // What the system's own handler ends a process with on Ctrl-C.
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }

  Handler onFirst_;
  std::condition_variable cv_;
  std::deque<DWORD> events_;  // guarded by gMutex
  bool done_ = false;         // guarded by gMutex
  bool requested_ = false;    // on the watcher's thread only
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StopRequests> watchStopRequests(StopRequests::Handler onFirst) {
  return std::make_unique<ConsoleStopRequests>(std::move(onFirst));
}

std::unique_ptr<ReloadRequests> watchReloadRequests(std::function<void()>) {
  return std::make_unique<ReloadRequests>();
}

}  // namespace common
