/*
 * Turns process signals into calls of a handler on a watcher thread. A watcher owns an io_context,
 * a signal set bound to it and a thread that runs it; one wait covers one signal, so the
 * completion handler arms the next. The stop watcher also remembers that a request came and ends
 * the process on the second.
 */
#include "servers/micros/common/stop_requests.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "log/log.h"

namespace common {

namespace {

namespace asio = boost::asio;

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal";
  }
}

// The signals are taken by Asio's handler, which hands them to a thread of
// this watcher: the stop itself never runs in a signal handler.
class SignalStopRequests final : public StopRequests {
 public:
  explicit SignalStopRequests(Handler onFirst) : onFirst_(std::move(onFirst)) {
    // Armed before the thread starts: run() returns as soon as the context has no work, and the
    // watching would end there.
    waitNext();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~SignalStopRequests() override {
    // Makes run() return without another signal; join() then waits for a handler still running, so
    // onFirst_ must not destroy the watcher.
    io_.stop();
    thread_.join();
  }

 private:
  void waitNext() {
    signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      if (requested_) endNow(sig);
      requested_ = true;
      // Until this returns a second signal is only queued, so a handler that blocks also holds
      // back endNow.
      onFirst_(signalName(sig));
      waitNext();
    });
  }

  [[noreturn]] static void endNow(int sig) {
    nflog::Release("stop: second %s, ending at once", signalName(sig));
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    // Reached only if raise() returns; SIGTERM, 15 on Linux, then gives status 143.
    std::_Exit(128 + sig);
  }

  Handler onFirst_;
  asio::io_context io_{1};
  asio::signal_set signals_{io_, SIGTERM, SIGINT};
  bool requested_ = false;  // on the watcher's thread only
  std::thread thread_;
};

class SignalReloadRequests final : public ReloadRequests {
 public:
  explicit SignalReloadRequests(std::function<void()> onRequest)
      : onRequest_(std::move(onRequest)) {
    waitNext();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~SignalReloadRequests() override {
    io_.stop();
    thread_.join();
  }

 private:
  void waitNext() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      onRequest_();
      waitNext();
    });
  }

  std::function<void()> onRequest_;
  asio::io_context io_{1};
  asio::signal_set signals_{io_, SIGHUP};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StopRequests> watchStopRequests(StopRequests::Handler onFirst) {
  return std::make_unique<SignalStopRequests>(std::move(onFirst));
}

std::unique_ptr<ReloadRequests> watchReloadRequests(std::function<void()> onRequest) {
  return std::make_unique<SignalReloadRequests>(std::move(onRequest));
}

}  // namespace common
