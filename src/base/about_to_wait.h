// A word from code that is about to wait for something slow (another
// process's reply) to the thread it runs on.
//
// A thread that runs short calls for others, and keeps other work waiting
// while it does, installs a listener for itself; code that is about to block
// calls aboutToWait() first, so that the thread can give its other work to
// another thread at once instead of noticing the wait later. On a thread
// without a listener the call does nothing.
#pragma once

namespace base {

class WaitListener {
 public:
  // Runs on the thread that is about to wait, from inside the code that
  // waits; it may be called several times during one call.
  virtual void aboutToWait() = 0;

 protected:
  ~WaitListener() = default;
};

namespace detail {
inline thread_local WaitListener* tWaitListener = nullptr;
}  // namespace detail

// The listener of the calling thread; null removes it.
inline void setWaitListener(WaitListener* listener) {
  detail::tWaitListener = listener;
}

inline void aboutToWait() {
  if (WaitListener* listener = detail::tWaitListener) listener->aboutToWait();
}

}  // namespace base
