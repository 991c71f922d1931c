#include "rpc/server/io_runners.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <system_error>

#include "base/clock.h"
#include "base/console.h"
#include "base/exception_text.h"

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
  Lane* lane = nullptr;  // the loop this thread runs
  std::unique_ptr<StallAlarms::Alarm> alarm;
  bool armed = false;  // the alarm is set, to go off at `alarmAt`
  int64_t alarmAt = 0;
  int64_t lastEnd = 0;  // when the thread's previous batch ended
  // The running call was handed over (it stalled or said it would wait);
  // counted in stalled_ and the loop's `stalled`.
  bool stalled = false;
};

namespace {
thread_local IoRunners* tOwner = nullptr;
thread_local void* tSlot = nullptr;

// Runs `step` (one turn of an event loop) until it returns normally. A
// handler that throws leaves the loop by the exception: it is logged, the
// handler's own objects (the connection it served, unless something else
// holds it) are released by the unwinding, and the loop goes on serving
// the others.
template <class Step>
void runSurvivingThrows(Step step) {
  for (;;) {
    try {
      step();
      return;
    } catch (...) {
      console::errorf("rpc: an I/O handler failed: %s", base::currentExceptionText());
    }
  }
}
}  // namespace

IoRunners::IoRunners(IoLanes& lanes, WorkerPool& workers, Options options)
    : workers_(workers),
      options_(options),
      stallBoundNanos_(std::chrono::nanoseconds(options.stallBound).count()),
      alarms_(makeStallAlarms()) {
  for (size_t i = 0; i < lanes.size(); ++i) lanes_.push_back(std::make_unique<Lane>(lanes.at(i)));
}

IoRunners::~IoRunners() {
  stop();
}

void IoRunners::start() {
  std::lock_guard lock(mutex_);
  for (auto& lane : lanes_) spawnLocked(*lane, true);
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
  size_t n = 0;
  for (const auto& lane : lanes_) n += lane->runners;
  return n;
}

size_t IoRunners::stalledThreads() const {
  return stalled_.load();
}

void IoRunners::spawnLocked(Lane& lane, bool permanent) {
  ++lane.runners;
  if (!permanent && parked_ > recalls_.size()) {
    recalls_.push_back(&lane);
    parkCv_.notify_one();
    return;
  }
  ++alive_;
  try {
    // Made here so that running out of descriptors is reported like a
    // thread that cannot start.
    std::unique_ptr<StallAlarms::Alarm> alarm = alarms_->add();
    std::thread t([this, l = &lane, permanent, alarm = std::move(alarm)]() mutable {
      runnerLoop(l, permanent, std::move(alarm));
    });
    if (permanent) {
      permanent_.push_back(std::move(t));
    } else {
      t.detach();
    }
  } catch (const std::system_error& e) {
    --lane.runners;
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
void IoRunners::wakeAnotherRunner(Lane& lane) {
  boost::asio::post(lane.io, [] {});
}

void IoRunners::runnerLoop(Lane* lane, bool permanent, std::unique_ptr<StallAlarms::Alarm> alarm) {
  Slot slot;
  slot.lane = lane;
  slot.alarm = std::move(alarm);
  {
    std::lock_guard lock(mutex_);
    slots_.push_back(&slot);
  }
  tOwner = this;
  tSlot = &slot;
  base::setWaitListener(this);
  if (permanent) {
    runSurvivingThrows([lane] { lane->io.run(); });
  } else {
    for (;;) {
      runSurvivingThrows([this, lane] { lane->io.run_one_for(options_.idleTimeout); });
      if (lane->io.stopped()) break;
      std::unique_lock lock(mutex_);
      if (stopping_) break;
      // Stays while the loop's other threads are all stuck, or all inside
      // a call: it may be the only one reading the loop's connections.
      if (lane->runners - lane->stalled <= 1 || lane->inCall + 1 >= lane->runners) continue;
      // Surplus once the thread it stood in for is free again: it waits
      // aside, ready to stand in again (for any loop) without a thread start.
      --lane->runners;
      ++parked_;
      wakeAnotherRunner(*lane);
      parkCv_.wait_for(lock, options_.idleTimeout,
                       [this] { return stopping_ || !recalls_.empty(); });
      --parked_;
      if (!recalls_.empty()) {
        // Counted in that loop's runners by whoever called it back.
        lane = recalls_.front();
        recalls_.pop_front();
        {
          std::lock_guard slotLock(slot.m);
          slot.lane = lane;
        }
        if (stopping_) break;
        continue;
      }
      ++lane->runners;  // given back below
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
  --lane->runners;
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
    const bool lastFree = s.lane->inCall.fetch_add(1) + 1 >= s.lane->runners.load();
    if ((sharedRead || lastFree) && !s.armed) {
      s.alarmAt = s.callStart + stallBoundNanos_;
      alarms_->arm(*s.alarm, options_.stallBound);
      s.armed = true;
    }
    lock.unlock();
    task();
    task = nullptr;
    s.lane->inCall.fetch_sub(1);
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
    s.lane->stalled.fetch_sub(1);
    stalled_.fetch_sub(1);
  }
}

void IoRunners::handOverLocked(Slot& s, std::vector<Task>& handOver) {
  if (!s.stalled) {
    s.stalled = true;
    s.lane->stalled.fetch_add(1);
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

bool IoRunners::keepRunnersLocked() {
  bool kept = true;
  for (auto& lane : lanes_) {
    while (lane->runners - lane->stalled.load() < 1) {
      const size_t before = lane->runners;
      spawnLocked(*lane, false);
      if (lane->runners == before) {
        kept = false;
        break;
      }
    }
  }
  return kept;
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
  const int64_t bound = stallBoundNanos_;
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
    // Keep a thread free of long calls on every loop; a thread that could
    // not be started is tried again a tick later.
    const bool shortOfThreads = !keepRunnersLocked();
    lock.unlock();
    alarms_->wait(shortOfThreads ? std::optional<std::chrono::nanoseconds>(options_.tick)
                                 : std::nullopt);
    lock.lock();
  }
}

}  // namespace rpc
