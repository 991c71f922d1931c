#include "rpc/server/io_runners.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <system_error>

#include "base/clock.h"
#include "base/console.h"

namespace rpc {

namespace {

using base::steadyNanos;

// A batch that starts this soon after the thread's previous one ended finds
// the thread busy, and leaves its alarm set when it ends: under a steady
// stream of reads the alarm is set once and moved on by the watcher when it
// goes off (about once a stallBound), instead of two system calls a batch.
// A thread that reads now and then disarms it, so its watcher never wakes.
constexpr int64_t kBusyGapNanos = 50'000;

}  // namespace

// One I/O thread's calls in place, shared with the watcher under `m`.
struct IoRunners::Slot {
  std::mutex m;
  std::vector<Task> batch;  // the frames of the read being run
  size_t next = 0;          // batch[next..] have not started
  int64_t callStart = 0;    // when the running call started; 0 outside calls
  HeldReplies* held = nullptr;
  std::unique_ptr<StallAlarms::Alarm> alarm;
  bool armed = false;  // the alarm is set, to go off at `alarmAt`
  int64_t alarmAt = 0;
  int64_t lastEnd = 0;  // when the thread's previous batch ended
  // The running call was handed over (it stalled or said it would wait);
  // counted in stalled_.
  bool stalled = false;
};

namespace {
thread_local IoRunners* tOwner = nullptr;
thread_local void* tSlot = nullptr;
}  // namespace

IoRunners::IoRunners(boost::asio::io_context& io, WorkerPool& workers, Options options)
    : io_(io),
      workers_(workers),
      options_(options),
      target_(static_cast<size_t>(std::max(1, options.threads))),
      alarms_(makeStallAlarms()) {}

IoRunners::~IoRunners() {
  stop();
}

void IoRunners::start() {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < target_; ++i) spawnLocked(true);
  watcher_ = std::thread([this] { watchLoop(); });
}

void IoRunners::stop() {
  std::vector<std::thread> permanent;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    alarms_->wake();
    parkCv_.notify_all();
    permanent.swap(permanent_);
  }
  if (watcher_.joinable()) watcher_.join();
  for (auto& t : permanent) t.join();
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return alive_ == 0; });
}

size_t IoRunners::threads() const {
  std::lock_guard lock(mutex_);
  return runners_;
}

size_t IoRunners::stalledThreads() const {
  return stalled_.load();
}

void IoRunners::spawnLocked(bool permanent) {
  ++runners_;
  if (!permanent && parked_ > recalls_) {
    ++recalls_;
    parkCv_.notify_one();
    return;
  }
  ++alive_;
  try {
    // Made here so that running out of descriptors is reported like a
    // thread that cannot start.
    std::unique_ptr<StallAlarms::Alarm> alarm = alarms_->add();
    std::thread t([this, permanent, alarm = std::move(alarm)]() mutable {
      runnerLoop(permanent, std::move(alarm));
    });
    if (permanent) {
      permanent_.push_back(std::move(t));
    } else {
      t.detach();
    }
  } catch (const std::system_error& e) {
    --runners_;
    --alive_;
    console::errorf("rpc: cannot start an I/O thread: %s", e.what());
  }
}

// Asio keeps the operations a handler starts as continuations (the next
// step of a composed write, a deferred handler) in a queue private to the
// thread running it, and moves them to the shared queue when the handler
// returns *without waking any thread*: it counts on the same thread coming
// back for them. A thread that returns from run_one_for() and then steps
// aside or ends breaks that, and the operation waits until some unrelated
// event wakes a thread; a composed write to a client that is only reading
// waits for ever. Posting an empty handler wakes one I/O thread, which
// takes what was left along with it.
void IoRunners::wakeAnotherRunner() {
  boost::asio::post(io_, [] {});
}

void IoRunners::runnerLoop(bool permanent, std::unique_ptr<StallAlarms::Alarm> alarm) {
  Slot slot;
  slot.alarm = std::move(alarm);
  {
    std::lock_guard lock(mutex_);
    slots_.push_back(&slot);
  }
  tOwner = this;
  tSlot = &slot;
  base::setWaitListener(this);
  if (permanent) {
    io_.run();
  } else {
    for (;;) {
      io_.run_one_for(options_.idleTimeout);
      if (io_.stopped()) break;
      std::unique_lock lock(mutex_);
      if (stopping_) break;
      // Stays while every other thread is inside a call: it may be the
      // only one reading, and their calls may not be watched.
      if (runners_ - stalled_.load() <= target_ || inCall_.load() + 1 >= runners_) continue;
      // Surplus once the threads it stood in for are free again: it waits
      // aside, ready to stand in again without a thread start.
      --runners_;
      ++parked_;
      wakeAnotherRunner();
      parkCv_.wait_for(lock, options_.idleTimeout, [this] { return stopping_ || recalls_ > 0; });
      --parked_;
      if (recalls_ > 0) {
        --recalls_;  // the watcher counted it in runners_ already
        if (stopping_) break;
        continue;
      }
      ++runners_;  // given back below
      break;
    }
  }
  base::setWaitListener(nullptr);
  tOwner = nullptr;
  tSlot = nullptr;
  {
    std::lock_guard lock(mutex_);
    slots_.remove(&slot);
  }
  // The watcher no longer sees the slot; the alarms outlive every thread.
  slot.alarm.reset();
  std::lock_guard lock(mutex_);
  --runners_;
  if (--alive_ == 0) cv_.notify_all();
  // Nothing of this object is touched once the lock is released.
}

void IoRunners::run(std::vector<Task>& tasks, HeldReplies* held) {
  if (tasks.empty()) return;
  if (tOwner != this) return workers_.submitAll(tasks);
  Slot& s = *static_cast<Slot*>(tSlot);
  std::unique_lock lock(s.m);
  if (!s.batch.empty()) {
    // A call running in place re-entered the I/O loop: never nest.
    lock.unlock();
    return workers_.submitAll(tasks);
  }
  s.batch.swap(tasks);
  s.next = 0;
  s.held = held;
  const bool busy = steadyNanos() - s.lastEnd < kBusyGapNanos;
  while (s.next < s.batch.size()) {
    Task task = std::move(s.batch[s.next++]);
    s.callStart = steadyNanos();
    // A stall of this call keeps something waiting when frames of its read
    // wait behind it or replies before it are held, or when it takes the
    // last I/O thread not already inside a call; then the alarm watches it.
    // An alarm already set for an earlier call goes off too soon, and the
    // watcher sets it again for this one.
    const bool sharedRead = s.batch.size() > 1;
    // Of two runners entering calls at once, the later sees the other.
    const bool lastFree = inCall_.fetch_add(1) + 1 >= runners_.load();
    if ((sharedRead || lastFree) && !s.armed) {
      s.alarmAt = s.callStart + std::chrono::nanoseconds(options_.stallBound).count();
      alarms_->arm(*s.alarm, options_.stallBound);
      s.armed = true;
    }
    lock.unlock();
    task();
    task = nullptr;
    inCall_.fetch_sub(1);
    lock.lock();
    s.callStart = 0;
  }
  if (s.armed && !busy) {
    alarms_->disarm(*s.alarm);
    s.armed = false;
  }
  s.lastEnd = steadyNanos();
  s.batch.clear();
  s.held = nullptr;
  if (s.stalled) {
    s.stalled = false;
    stalled_.fetch_sub(1);
  }
}

void IoRunners::handOverLocked(Slot& s, std::vector<Task>& handOver) {
  if (!s.stalled) {
    s.stalled = true;
    stalled_.fetch_add(1);
  }
  // Nothing is left to watch until the thread's next batch.
  if (s.armed) {
    alarms_->disarm(*s.alarm);
    s.armed = false;
  }
  for (size_t i = s.next; i < s.batch.size(); ++i) handOver.push_back(std::move(s.batch[i]));
  s.batch.resize(s.next);
  // Under the slot's lock: the runner cannot end its batch, so the
  // connection behind `held` is still alive.
  if (s.held) s.held->flushHeld();
}

void IoRunners::keepRunnersLocked() {
  while (runners_ - stalled_.load() < target_) {
    size_t before = runners_;
    spawnLocked(false);
    if (runners_ == before) break;
  }
}

void IoRunners::aboutToWait() {
  auto* s = static_cast<Slot*>(tSlot);
  if (tOwner != this || s == nullptr) return;
  std::vector<Task> handOver;
  {
    std::lock_guard lock(s->m);
    // Outside a call, or handed over already (by the watcher or an earlier
    // word): nothing left to give away.
    if (s->callStart == 0 || s->stalled) return;
    handOverLocked(*s, handOver);
  }
  if (!handOver.empty()) workers_.submitAll(handOver);
  std::lock_guard lock(mutex_);
  if (!stopping_) keepRunnersLocked();
}

void IoRunners::scanLocked(std::vector<Task>& handOver) {
  const int64_t now = steadyNanos();
  const int64_t bound =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.stallBound).count();
  for (Slot* s : slots_) {
    std::lock_guard lock(s->m);
    // A call handed over already has nothing left to watch.
    if (s->stalled) continue;
    if (s->callStart != 0 && now - s->callStart >= bound) {
      handOverLocked(*s, handOver);
      continue;
    }
    if (!s->armed || s->alarmAt > now) continue;
    // This thread's alarm went off before its call (if any) ran past the
    // bound: it was set for an earlier call, or left set by a busy thread.
    if (s->callStart != 0) {
      s->alarmAt = s->callStart + bound;
      alarms_->arm(*s->alarm, std::chrono::nanoseconds(s->alarmAt - now));
    } else {
      alarms_->disarm(*s->alarm);
      s->armed = false;
    }
  }
}

// Sleeps until an alarm says a call ran past the bound: a service whose
// calls all return at once never wakes it.
void IoRunners::watchLoop() {
  std::unique_lock lock(mutex_);
  std::vector<Task> handOver;
  while (!stopping_) {
    scanLocked(handOver);
    if (!handOver.empty()) {
      lock.unlock();
      workers_.submitAll(handOver);
      lock.lock();
      if (stopping_) break;
    }
    // Keep `threads` I/O threads free of long calls; a thread that could
    // not be started is tried again a tick later.
    keepRunnersLocked();
    const bool shortOfThreads = runners_ - stalled_.load() < target_;
    lock.unlock();
    alarms_->wait(shortOfThreads ? std::optional<std::chrono::nanoseconds>(options_.tick)
                                 : std::nullopt);
    lock.lock();
  }
}

}  // namespace rpc
