// The graceful stop of RpcServer: stop accepting, wait for the calls in
// flight and their replies, then close what is still open.
#include <memory>
#include <thread>

#include "base/console.h"
#include "metrics/limits.h"
#include "rpc/server/binary_connection.h"
#include "rpc/server/rpc_server.h"

namespace rpc {

namespace {

// Replies the socket did not take at once are written by the I/O threads;
// how often the drain looks whether they have left.
constexpr std::chrono::milliseconds kWritePoll{5};

}  // namespace

CallInFlight::CallInFlight(RpcServer& server) : server_(&server) {
  std::lock_guard lock(server.inFlightMutex_);
  ++server.callsInFlight_;
}

// The call held so far moves into `dropped`, whose destructor counts it out only after server_ has
// taken over the other's. The count does not change for the call taken over, and assigning to
// itself does nothing.
CallInFlight& CallInFlight::operator=(CallInFlight&& other) noexcept {
  if (this != &other) {
    CallInFlight dropped(std::move(*this));
    server_ = std::exchange(other.server_, nullptr);
  }
  return *this;
}

CallInFlight::~CallInFlight() {
  if (!server_) return;
  std::lock_guard lock(server_->inFlightMutex_);
  // Only the step to zero can satisfy drain's wait, so earlier ends wake nobody.
  if (--server_->callsInFlight_ == 0) server_->inFlightDone_.notify_all();
}

void RpcServer::submitCall(std::function<void(const Error&)> task) {
  // The shared_ptr lets the closure be copied although CallInFlight can only be moved. The call
  // stays counted until the last copy of the closure is destroyed, not just until `task` returns.
  // `task` is copied in because a refusal still needs it below, where it runs on the submitting
  // thread.
  WorkerPool::Task run = [inFlight = std::make_shared<CallInFlight>(*this), task] { task({}); };
  std::string why;
  if (WorkerPool::Refusal r = workers_.run(run, &why); r != WorkerPool::Refusal::None) {
    task(overloaded(r, why));
  }
}

void RpcServer::submitCall(std::function<void()> task) {
  submitCall([task = std::move(task)](const Error& refused) {
    if (refused) {
      console::warnf("%scall dropped: %v", kTransportPrefix, refused);
      return;
    }
    task();
  });
}

Error RpcServer::overloaded(WorkerPool::Refusal refusal, const std::string& why) {
  figures().limitHit(metrics::Site::Port, metrics::Limit::BlockingCalls);
  if (refusal == WorkerPool::Refusal::NoThread) {
    console::errorf("%s%s", kTransportPrefix, why);
  }
  return Error::overloaded(
      console::formatGo("%sserver overloaded: %s; try again later", kTransportPrefix, why));
}

void RpcServer::stopAccepting() {
  close();
}

// A connection with unsent replies counts once, however many it has: two running calls and one
// such connection give 3. The two locks are taken one after the other, so the sum is not a single
// snapshot.
size_t RpcServer::callsInFlight() const {
  size_t pending = 0;
  {
    std::shared_lock lock(connectionsMutex_);
    for (const auto& [id, weak] : connections_) {
      if (auto c = weak.lock(); c && c->writesPending()) ++pending;
    }
  }
  std::lock_guard lock(inFlightMutex_);
  return callsInFlight_ + pending;
}

// Both phases share one deadline, and each checks its condition before the clock, so a deadline
// already past still gives true when nothing is left.
bool RpcServer::drain(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(inFlightMutex_);
    if (!inFlightDone_.wait_until(lock, deadline, [this] { return callsInFlight_ == 0; })) {
      return false;
    }
  }
  // Counts running calls again too, so one that began after the wait above also holds the drain.
  while (callsInFlight() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWritePoll);
  }
  return true;
}

void RpcServer::closeConnections() {
  router_->close();
  shutdownConnections();
}

}  // namespace rpc
