#include "agent/common/control/jitter.h"

#include <mutex>

#include "agent/common/logger/log.h"
#include "base/format.h"

namespace tolvex::control {
namespace {

std::mutex g_sleeper_mu;
std::shared_ptr<base::Sleeper>& SleeperSlot() {
  static auto* slot = new std::shared_ptr<base::Sleeper>(
      std::make_shared<base::ClockSleeper>(base::Clock::Real(), 1.0));
  return *slot;
}

base::Duration Jitter(base::Duration jitter, const JitterSources& sources,
                      const base::Waitable* interrupt) {
  TLOG("jittering for {}", base::FormatGoDuration(jitter));
  if (sources.sleeper != nullptr) {
    sources.sleeper->Sleep(jitter, interrupt);
  } else {
    DefaultSleeper()->Sleep(jitter, interrupt);
  }
  return jitter;
}

// Reseeds the shared source with the current Unix time in nanoseconds, as every jitter does.
base::Random& Seeded(const JitterSources& sources) {
  base::Random& random = sources.random != nullptr ? *sources.random : base::Random::Shared();
  base::Clock& clock = sources.clock != nullptr ? *sources.clock : base::Clock::Real();
  random.Seed(clock.Now().time_since_epoch().count());
  return random;
}

}  // namespace

void SetDefaultSleeper(std::shared_ptr<base::Sleeper> sleeper) {
  if (sleeper == nullptr) sleeper = std::make_shared<base::ClockSleeper>(base::Clock::Real(), 1.0);
  std::lock_guard<std::mutex> lock(g_sleeper_mu);
  SleeperSlot() = std::move(sleeper);
}

std::shared_ptr<base::Sleeper> DefaultSleeper() {
  std::lock_guard<std::mutex> lock(g_sleeper_mu);
  return SleeperSlot();
}

base::Duration FullJitterSleep(base::Duration max, const JitterSources& sources,
                               const base::Waitable* interrupt) {
  base::Duration jitter(1);
  if (max >= base::Duration(2)) {
    int64_t draw = Seeded(sources).Int63n(max.count());
    jitter = base::Duration(draw == 0 ? 1 : draw);
  }
  return Jitter(jitter, sources, interrupt);
}

base::Duration DefaultJitterSleep(const JitterSources& sources, const base::Waitable* interrupt) {
  int64_t draw = Seeded(sources).Int63n(10);
  return Jitter(std::chrono::seconds(draw == 0 ? 1 : draw), sources, interrupt);
}

}  // namespace tolvex::control
