// The run context: a cancellation token with an optional deadline, passed to every long
// operation. A context made from a parent ends when the parent ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "base/clock.h"
#include "base/waitable.h"

namespace tolvex::base {

inline constexpr char kDeadlineExceeded[] = "context deadline exceeded";
inline constexpr char kCanceled[] = "context canceled";

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context final : public Waitable, public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends by itself, on `clock`.
  static ContextPtr Background(Clock& clock = Clock::Real());
  // A child that ends when `parent` ends or when cancelled.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends at the monotonic time `deadline` (or earlier, at the parent's).
  static ContextPtr WithDeadline(const ContextPtr& parent, MonoTime deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);

  ~Context() override;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (and its children) with "context canceled", unless it has ended already.
  void Cancel();
  // OK while the context runs; afterwards DeadlineExceeded("context deadline exceeded") or
  // Cancelled("context canceled"), whichever ended it first.
  absl::Status Err() const;
  bool Done() const { return !Err().ok(); }
  // The effective deadline (own or inherited) on the clock's monotonic time, if any.
  std::optional<MonoTime> Deadline() const { return deadline_; }
  Clock& clock() const { return clock_; }

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passes; returns whether it ended.
  bool WaitFor(Duration d) const;

  bool Ready() const override { return Done(); }
  std::optional<MonoTime> ReadyAt() const override { return deadline_; }
  void AddWaker(const std::shared_ptr<Waker>& w) override { wakers_.Add(w); }
  void RemoveWaker(const Waker* w) override { wakers_.Remove(w); }

 private:
  Context(Clock& clock, ContextPtr parent, std::optional<MonoTime> deadline);
  static ContextPtr Make(const ContextPtr& parent, std::optional<MonoTime> deadline);
  void End(absl::Status reason);

  Clock& clock_;
  const ContextPtr parent_;
  const std::optional<MonoTime> deadline_;
  mutable std::mutex mu_;
  mutable absl::Status err_;                      // guarded by mu_; OK while running
  std::vector<std::weak_ptr<Context>> children_;  // guarded by mu_
  mutable WakerList wakers_;
};

}  // namespace tolvex::base
