/*
 * Waits for any of several Waitables with an optional deadline. WaitAny registers one shared waker
 * with every item, then loops: it checks readiness in list order and blocks on the clock until the
 * earliest of the caller's deadline and any item's ReadyAt. It unregisters the waker before
 * returning. Signal keeps a closed flag and a WakerList, and waits through WaitAny.
 */
#include "base/waitable.h"

namespace tolvex::base {

int WaitAny(Clock& clock, std::initializer_list<const Waitable*> items, MonoTime deadline) {
  return WaitAny(clock, std::vector<const Waitable*>(items), deadline);
}

int WaitAny(Clock& clock, const std::vector<const Waitable*>& items, MonoTime deadline) {
  // Shared ownership keeps the waker alive while a notifier still holds a copy, since NotifyAll
  // calls wakers from a copied list.
  auto waker = std::make_shared<Waker>();
  for (const Waitable* w : items) {
    // Registering before the first readiness check means a change made after the check still
    // notifies this waker.
    if (w != nullptr) const_cast<Waitable*>(w)->AddWaker(waker);
  }
  int result = -1;
  for (;;) {
    MonoTime effective = deadline;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i] == nullptr) continue;
      if (items[i]->Ready()) {
        result = static_cast<int>(i);
        break;
      }
      // An item's own ready time can bring the wake-up earlier. For example, a context due in 10 s
      // ends a wait whose deadline is MonoTime::max.
      if (auto at = items[i]->ReadyAt()) effective = std::min(effective, *at);
    }
    if (result >= 0) break;
    // Only a false return with the caller's own deadline reached ends the loop. A wait cut short
    // at an item's ReadyAt, or by a notification, goes round again and re-checks every item.
    if (!clock.WaitUntil(*waker, effective) && effective == deadline &&
        clock.MonoNow() >= deadline) {
      // Re-check once: an item may have become ready together with the deadline.
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i] != nullptr && items[i]->Ready()) {
          result = static_cast<int>(i);
          break;
        }
      }
      break;
    }
  }
  for (const Waitable* w : items) {
    if (w != nullptr) const_cast<Waitable*>(w)->RemoveWaker(waker.get());
  }
  return result;
}

bool Signal::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    closed_ = true;
  }
  // Wakers are notified outside the mutex, and only by the call that actually closed the signal.
  wakers_.NotifyAll();
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void Signal::Wait(Clock& clock) const { WaitAny(clock, {this}); }

bool Signal::WaitFor(Duration timeout, Clock& clock) const {
  // Index 0 means the signal was closed in time. A timeout gives -1.
  return WaitAny(clock, {this}, clock.DeadlineIn(timeout)) == 0;
}

}  // namespace tolvex::base
