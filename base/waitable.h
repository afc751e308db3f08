// Things a thread can wait for (signals, channels, contexts) and WaitAny, a small
// replacement for a select over several of them with an optional deadline.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace tolvex::base {

// Something that becomes ready. Waiters register a Waker that is notified whenever readiness
// may have changed; they then re-check Ready().
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Whether a wait on this would return now.
  virtual bool Ready() const = 0;
  // The monotonic time at which this becomes ready by itself (a context's deadline), if any.
  virtual std::optional<MonoTime> ReadyAt() const { return std::nullopt; }
  virtual void AddWaker(const std::shared_ptr<Waker>& w) = 0;
  virtual void RemoveWaker(const Waker* w) = 0;
};

// The waker list that Waitable implementations share. Thread-safe.
class WakerList {
 public:
  void Add(const std::shared_ptr<Waker>& w) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.push_back(w);
  }
  void Remove(const Waker* w) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.erase(std::remove_if(wakers_.begin(), wakers_.end(),
                                 [&](const std::shared_ptr<Waker>& p) { return p.get() == w; }),
                  wakers_.end());
  }
  void NotifyAll() {
    std::vector<std::shared_ptr<Waker>> copy;
    {
      std::lock_guard<std::mutex> lock(mu_);
      copy = wakers_;
    }
    for (auto& w : copy) w->Notify();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Waker>> wakers_;  // guarded by mu_
};

// Waits until one of `items` is ready or `clock`'s monotonic time reaches `deadline`. Returns
// the index of the
// first ready item (in list order), or -1 when the deadline passed first. Null items are
// skipped. A ready item may be taken by another thread before the caller acts on it; callers
// that consume (channels) use the non-blocking operation afterwards and wait again on failure.
int WaitAny(Clock& clock, std::initializer_list<const Waitable*> items,
            MonoTime deadline = MonoTime::max());
int WaitAny(Clock& clock, const std::vector<const Waitable*>& items,
            MonoTime deadline = MonoTime::max());

// A one-shot signal: starts open, is closed once, and stays closed. Close may be called any
// number of times. Thread-safe.
class Signal final : public Waitable {
 public:
  // Closes the signal; returns true for the call that actually closed it.
  bool Close();
  bool IsClosed() const;
  // Blocks until closed.
  void Wait(Clock& clock = Clock::Real()) const;
  // Blocks until closed or `timeout` passes on `clock`'s monotonic time; returns whether it is
  // closed.
  bool WaitFor(Duration timeout, Clock& clock = Clock::Real()) const;

  bool Ready() const override { return IsClosed(); }
  void AddWaker(const std::shared_ptr<Waker>& w) override { wakers_.Add(w); }
  void RemoveWaker(const Waker* w) override { wakers_.Remove(w); }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  mutable WakerList wakers_;
};

}  // namespace tolvex::base
