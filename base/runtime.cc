/*
 * Constructs a Runtime after checking that its shared parts are present, and builds the process
 * runtime from the real clock, a ClockSleeper with the given scale and a StdRandom with its
 * default seed.
 */
#include "base/runtime.h"

#include <stdexcept>
#include <utility>

namespace tolvex::base {

Runtime::Runtime(Clock& clock, std::shared_ptr<Sleeper> sleeper, std::shared_ptr<Random> random)
    : clock_(clock), sleeper_(std::move(sleeper)), random_(std::move(random)) {
  // Checked once here so the accessors can dereference without checks. The clock is a reference,
  // so it cannot be null.
  if (sleeper_ == nullptr || random_ == nullptr) {
    throw std::invalid_argument("runtime: a sleeper and a random source are required");
  }
}

// Each call creates a new sleeper and a new random source.
std::shared_ptr<const Runtime> Runtime::Real(double sleep_scale) {
  return std::make_shared<const Runtime>(Clock::Real(),
                                         std::make_shared<ClockSleeper>(Clock::Real(), sleep_scale),
                                         std::make_shared<StdRandom>());
}

}  // namespace tolvex::base
