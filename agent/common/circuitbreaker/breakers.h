// The registry of circuit breakers by name, owned by the agent; breakers live as long as it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "agent/common/circuitbreaker/breaker.h"
#include "base/clock.h"
#include "base/random.h"

namespace tolvex::circuitbreaker {

// The default breaker: 2 trial calls, counts cleared every 2 hours, open 30 minutes plus
// jitter, tripping at more than 2 consecutive failures (logging "circuitbreaker:[<name>] is
// ready to trip" each time the test holds).
Settings DefaultSettings(const std::string& name);

class CircuitBreakers {
 public:
  // Breakers created here without their own clock or random source use these (the runtime's).
  CircuitBreakers(base::Clock& clock, base::Random& random);

  // The breaker of that name, creating the default breaker when there is none.
  std::shared_ptr<CircuitBreaker> GetDefaultCircuitBreaker(const std::string& name);
  // The breaker named settings.Name, creating it from `settings` when there is none.
  std::shared_ptr<CircuitBreaker> GetOrCreate(Settings settings);
  // The breaker of that name, or null.
  std::shared_ptr<CircuitBreaker> Get(const std::string& name);

 private:
  base::Clock& clock_;
  base::Random& random_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<CircuitBreaker>> Breakers ABSL_GUARDED_BY(mu_);
};

}  // namespace tolvex::circuitbreaker
