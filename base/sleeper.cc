/*
 * ClockSleeper waits on a clock for a duration shortened by its scale, with an optional interrupt.
 * RecordingSleeper does not wait: it records each requested duration under a mutex and returns
 * true unless a given interrupt is already ready.
 */
#include "base/sleeper.h"

#include <algorithm>
#include <cmath>

namespace tolvex::base {

ClockSleeper::ClockSleeper(Clock& clock, double scale)
    : clock_(clock), scale_(std::isfinite(scale) ? std::clamp(scale, 0.0, 1.0) : 1.0) {}

Duration ClockSleeper::Scaled(Duration d) const {
  if (scale_ >= 1.0) return d;
  // The conversion truncates toward zero: 1001ns at scale 0.5 gives 500ns.
  return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * scale_));
}

bool ClockSleeper::Sleep(Duration d, const Waitable* interrupt) {
  Duration real = Scaled(d);
  // A zero or negative scaled sleep does not wait, but it still reports a ready interrupt, just as
  // the recording sleeper does.
  if (real <= Duration::zero()) return interrupt == nullptr || !interrupt->Ready();
  return WaitAny(clock_, {interrupt}, clock_.DeadlineIn(real)) == -1;
}

bool RecordingSleeper::Sleep(Duration d, const Waitable* interrupt) {
  std::lock_guard<std::mutex> lock(mu_);
  // Records the requested duration, not a scaled one.
  sleeps_.push_back(d);
  return interrupt == nullptr || !interrupt->Ready();
}

std::vector<Duration> RecordingSleeper::Sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

}  // namespace tolvex::base
