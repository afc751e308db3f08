// Jitter sleeps that spread requests of many instances over time.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/random.h"
#include "base/sleeper.h"
#include "base/waitable.h"

namespace tolvex::control {

// The sleeper that the jitter sleeps (and other waits that should follow the installation's
// sleepScale) use by default: the real clock, unscaled, until the process entry sets one
// built from the configuration. Null restores the default. Thread-safe.
void SetDefaultSleeper(std::shared_ptr<base::Sleeper> sleeper);
std::shared_ptr<base::Sleeper> DefaultSleeper();

// What a jitter sleep draws from, sleeps on and seeds with. Not owned.
struct JitterSources {
  base::Random* random = nullptr;    // null: Random::Shared()
  base::Sleeper* sleeper = nullptr;  // null: DefaultSleeper()
  base::Clock* clock = nullptr;      // null: Clock::Real(); gives the seed
};

// Sleeps for a random duration below `max`: 1 ns when `max` is below 2 ns; otherwise the
// random source is reseeded with the current Unix time in nanoseconds and a uniform draw in
// [0, max) is taken, 0 becoming 1 ns. Logs "jittering for <d>" first. Returns the jitter.
// A ready `interrupt` ends the sleep early.
base::Duration FullJitterSleep(base::Duration max, const JitterSources& sources = {},
                               const base::Waitable* interrupt = nullptr);

// Sleeps for a random whole number of seconds from 1 to 9 (reseeding as above, drawing from
// 0 to 9 and turning 0 into 1), after logging "jittering for <d>". Returns the jitter.
base::Duration DefaultJitterSleep(const JitterSources& sources = {},
                                  const base::Waitable* interrupt = nullptr);

}  // namespace tolvex::control
