/*
 * Builds the default breaker settings and keeps a name-keyed registry. The registry creates each
 * breaker once under its mutex, fills in its own clock and random source where the settings lack
 * them, and hands the same shared breaker to every later caller.
 */
#include "agent/common/circuitbreaker/breakers.h"

#include <chrono>
#include <utility>

#include "agent/common/logger/log.h"

namespace tolvex::circuitbreaker {

Settings DefaultSettings(const std::string& name) {
  Settings s;
  s.Name = name;
  s.MaxRequests = 2;
  s.Interval = std::chrono::hours(2);
  s.Timeout = std::chrono::minutes(30);
  // Captures the name by value for the log line; the rule runs under the breaker's lock after each
  // failure while closed.
  s.ReadyToTrip = [name](const Counts& counts) {
    bool trip = counts.ConsecutiveFailures > 2;
    if (trip) TLOG("circuitbreaker:[{}] is ready to trip", name);
    return trip;
  };
  return s;
}

CircuitBreakers::CircuitBreakers(base::Clock& clock, base::Random& random)
    : clock_(clock), random_(random) {}

std::shared_ptr<CircuitBreaker> CircuitBreakers::GetDefaultCircuitBreaker(const std::string& name) {
  return GetOrCreate(DefaultSettings(name));
}

std::shared_ptr<CircuitBreaker> CircuitBreakers::GetOrCreate(Settings settings) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = Breakers.find(settings.Name);
  if (it != Breakers.end()) return it->second;
  // Filled in only for a new breaker, after the lookup, so asking for an existing name never
  // changes it.
  if (settings.Clock == nullptr) settings.Clock = &clock_;
  if (settings.Random == nullptr) settings.Random = &random_;
  auto breaker = std::make_shared<CircuitBreaker>(settings);
  Breakers.emplace(settings.Name, breaker);
  return breaker;
}

std::shared_ptr<CircuitBreaker> CircuitBreakers::Get(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = Breakers.find(name);
  return it == Breakers.end() ? nullptr : it->second;
}

}  // namespace tolvex::circuitbreaker
