// Sleeping for jitter, back-off and retry waits. Real sleeps are multiplied by the
// installation's sleep scale (test clouds set it below 1); tests inject a recording sleeper
// that returns at once and keeps the requested delays.
#pragma once

#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/waitable.h"

namespace tolvex::base {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Sleeps for `d` (as scaled by the implementation). When `interrupt` is given and becomes
  // ready first (a stop signal, a context), returns false early; otherwise returns true.
  virtual bool Sleep(Duration d, const Waitable* interrupt = nullptr) = 0;
  // `d` as this sleeper would really wait (scaled); other waits that follow the sleep scale
  // (the progress-report interval) ask here.
  virtual Duration Scaled(Duration d) const { return d; }
};

// Sleeps on a clock's monotonic time, scaling every duration by `scale` (clamped to [0, 1]; not
// a number: 1).
class ClockSleeper final : public Sleeper {
 public:
  explicit ClockSleeper(Clock& clock, double scale = 1.0);
  bool Sleep(Duration d, const Waitable* interrupt = nullptr) override;
  Duration Scaled(Duration d) const override;
  double scale() const { return scale_; }

 private:
  Clock& clock_;
  const double scale_;
};

// Records every requested delay and returns at once (or false when `interrupt` is already
// ready). For tests.
class RecordingSleeper final : public Sleeper {
 public:
  bool Sleep(Duration d, const Waitable* interrupt = nullptr) override;
  std::vector<Duration> Sleeps() const;

 private:
  mutable std::mutex mu_;
  std::vector<Duration> sleeps_;  // guarded by mu_
};

}  // namespace tolvex::base
