// Jitter sleeps that spread requests of many instances over time. Both draw from the
// runtime's random source and sleep on its sleeper (which follows the installation's
// sleepScale).
#pragma once

#include "base/clock.h"
#include "base/runtime.h"
#include "base/waitable.h"

namespace tolvex::control {

// Sleeps for a random duration below `max`: 1 ns when `max` is below 2 ns; otherwise the
// random source is reseeded with the current Unix time in nanoseconds and a uniform draw in
// [0, max) is taken, 0 becoming 1 ns. Logs "jittering for <d>" first. Returns the jitter.
// A ready `interrupt` ends the sleep early.
base::Duration FullJitterSleep(base::Duration max, const base::Runtime& runtime,
                               const base::Waitable* interrupt = nullptr);

// Sleeps for a random whole number of seconds from 1 to 9 (reseeding as above, drawing from
// 0 to 9 and turning 0 into 1), after logging "jittering for <d>". Returns the jitter.
base::Duration DefaultJitterSleep(const base::Runtime& runtime,
                                  const base::Waitable* interrupt = nullptr);

}  // namespace tolvex::control
