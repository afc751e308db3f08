// The process's time, sleep and randomness, made once at the process entry and handed down to
// everything that waits, sleeps or draws, so that tests can drive all of it by hand.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/random.h"
#include "base/sleeper.h"

namespace tolvex::base {

// Immutable after construction; the clock, sleeper and random source are thread-safe.
class Runtime {
 public:
  // `clock` must outlive the runtime and everything that holds it; `sleeper` and `random` must
  // not be null.
  Runtime(Clock& clock, std::shared_ptr<Sleeper> sleeper, std::shared_ptr<Random> random);

  // The process's runtime: the real clock, a sleeper on it that scales every sleep by
  // `sleep_scale` (the installation's sleepScale, the one place where it is applied) and a
  // randomly seeded source.
  static std::shared_ptr<const Runtime> Real(double sleep_scale);

  Clock& clock() const { return clock_; }
  // Jitter sleeps, retry and back-off waits.
  Sleeper& sleeper() const { return *sleeper_; }
  // For holders that may outlive the caller's reference (retry tasks, clients).
  const std::shared_ptr<Sleeper>& shared_sleeper() const { return sleeper_; }
  Random& random() const { return *random_; }

 private:
  Clock& clock_;
  const std::shared_ptr<Sleeper> sleeper_;
  const std::shared_ptr<Random> random_;
};

}  // namespace tolvex::base
