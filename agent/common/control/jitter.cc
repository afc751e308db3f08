#include "agent/common/control/jitter.h"

#include "agent/common/logger/log.h"
#include "base/format.h"

namespace tolvex::control {
namespace {

base::Duration Jitter(base::Duration jitter, const base::Runtime& runtime,
                      const base::Waitable* interrupt) {
  TLOG("jittering for {}", base::FormatGoDuration(jitter));
  runtime.sleeper().Sleep(jitter, interrupt);
  return jitter;
}

// Reseeds the runtime's source with the current Unix time in nanoseconds (a seed, not a wait:
// wall time), as every jitter does.
base::Random& Seeded(const base::Runtime& runtime) {
  base::Random& random = runtime.random();
  random.Seed(runtime.clock().Now().time_since_epoch().count());
  return random;
}

}  // namespace

base::Duration FullJitterSleep(base::Duration max, const base::Runtime& runtime,
                               const base::Waitable* interrupt) {
  base::Duration jitter(1);
  if (max >= base::Duration(2)) {
    int64_t draw = Seeded(runtime).Int63n(max.count());
    jitter = base::Duration(draw == 0 ? 1 : draw);
  }
  return Jitter(jitter, runtime, interrupt);
}

base::Duration DefaultJitterSleep(const base::Runtime& runtime, const base::Waitable* interrupt) {
  int64_t draw = Seeded(runtime).Int63n(10);
  return Jitter(std::chrono::seconds(draw == 0 ? 1 : draw), runtime, interrupt);
}

}  // namespace tolvex::control
