#include "agent/common/circuitbreaker/breaker.h"

#include <chrono>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"

namespace tolvex::circuitbreaker {
namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(60);
constexpr uint32_t kDefaultTripFailures = 5;
constexpr int64_t kJitterSeconds = 60;  // 0 to 59 whole seconds

std::string ErrText(const absl::Status& err) {
  return err.ok() ? "<nil>" : std::string(err.message());
}

}  // namespace

std::string StateString(State state) {
  switch (state) {
    case State::kClosed:
      return "closed";
    case State::kHalfOpen:
      return "halfOpen";
    case State::kOpen:
      return "open";
  }
  return absl::StrCat("unknown state: ", static_cast<int>(state));
}

std::ostream& operator<<(std::ostream& os, State state) { return os << StateString(state); }

std::string FormatBreakerTime(std::optional<base::TimePoint> time) {
  if (!time) return "0001/01/01 00:00:00";
  absl::Time t = absl::FromUnixNanos(time->time_since_epoch().count());
  return absl::FormatTime("%Y/%m/%d %H:%M:%S", t, absl::LocalTimeZone());
}

CircuitBreaker::CircuitBreaker(const Settings& settings)
    : name_(settings.Name),
      maxRequests_(settings.MaxRequests == 0 ? 1 : settings.MaxRequests),
      interval_(settings.Interval > base::Duration::zero() ? settings.Interval
                                                           : base::Duration::zero()),
      readyToTrip_(
          settings.ReadyToTrip
              ? settings.ReadyToTrip
              : [](const circuitbreaker::Counts&
                       counts) { return counts.ConsecutiveFailures > kDefaultTripFailures; }),
      onStateChange_(settings.OnStateChange),
      setTimeoutOnResult_(settings.SetTimeoutOnResult),
      jitterDisabled_(settings.JitterDisabled),
      clock_(settings.Clock != nullptr ? *settings.Clock : base::Clock::Real()),
      random_(settings.Random != nullptr ? *settings.Random : base::Random::Shared()),
      timeout_(settings.Timeout > base::Duration::zero() ? settings.Timeout : kDefaultTimeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  toNewGeneration(clock_.Now());
}

circuitbreaker::State CircuitBreaker::State() {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentState(clock_.Now()).first;
}

circuitbreaker::Counts CircuitBreaker::Counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  currentState(clock_.Now());
  return counts_;
}

absl::Status CircuitBreaker::OpenError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return openErrorLocked();
}

absl::Status CircuitBreaker::openErrorLocked() const {
  return absl::UnavailableError(absl::StrCat("circuitbreaker:[", name_,
                                             "] is open, last err:", ErrText(lastErr_),
                                             ", next attempt at:", FormatBreakerTime(expiry_)));
}

absl::StatusOr<uint64_t> CircuitBreaker::beforeRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [state, generation] = currentState(clock_.Now());
  if (state == circuitbreaker::State::kOpen) return openErrorLocked();
  if (state == circuitbreaker::State::kHalfOpen && counts_.Requests >= maxRequests_) {
    return absl::UnavailableError(
        absl::StrCat("circuitbreaker:[", name_,
                     "] too many requests. next attempt at:", FormatBreakerTime(expiry_)));
  }
  counts_.onRequest();
  return generation;
}

void CircuitBreaker::afterRequest(uint64_t generation, const std::any& result,
                                  const absl::Status& err) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (setTimeoutOnResult_) {
    base::Duration timeout = setTimeoutOnResult_(result);
    timeout_ = timeout > base::Duration::zero() ? timeout : kDefaultTimeout;
  }
  lastErr_ = err;
  base::TimePoint now = clock_.Now();
  auto [state, current] = currentState(now);
  if (current != generation) return;
  if (err.ok()) {
    onSuccess(state, now);
  } else {
    onFailure(state, now);
  }
}

void CircuitBreaker::onFatal(uint64_t generation, const std::exception_ptr& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    base::TimePoint now = clock_.Now();
    auto [state, current] = currentState(now);
    if (current == generation) onFailure(state, now);
  }
  TLOG("fatal error {} in {} Execute will panic", control::ErrorText(error), name_);
  TLOG("{}", control::StackTraceOf(error));
}

std::pair<circuitbreaker::State, uint64_t> CircuitBreaker::currentState(base::TimePoint now) {
  switch (state_) {
    case circuitbreaker::State::kClosed:
      if (expiry_ && *expiry_ < now) toNewGeneration(now);
      break;
    case circuitbreaker::State::kOpen:
      if (expiry_ && *expiry_ < now) setState(circuitbreaker::State::kHalfOpen, now);
      break;
    case circuitbreaker::State::kHalfOpen:
      break;
  }
  return {state_, generation_};
}

void CircuitBreaker::toNewGeneration(base::TimePoint now) {
  ++generation_;
  counts_.clear();
  switch (state_) {
    case circuitbreaker::State::kClosed:
      if (interval_ == base::Duration::zero()) {
        expiry_.reset();
      } else {
        expiry_ = now + interval_;
      }
      break;
    case circuitbreaker::State::kOpen: {
      base::Duration open = timeout_;
      if (!jitterDisabled_) open += std::chrono::seconds(random_.Int63n(kJitterSeconds));
      expiry_ = now + open;
      break;
    }
    case circuitbreaker::State::kHalfOpen:
      expiry_.reset();
      break;
  }
}

void CircuitBreaker::setState(circuitbreaker::State state, base::TimePoint now) {
  if (state_ == state) return;
  circuitbreaker::State previous = state_;
  state_ = state;
  toNewGeneration(now);
  if (onStateChange_) onStateChange_(name_, previous, state);
}

void CircuitBreaker::onSuccess(circuitbreaker::State state, base::TimePoint now) {
  switch (state) {
    case circuitbreaker::State::kClosed:
      counts_.onSuccess();
      break;
    case circuitbreaker::State::kHalfOpen:
      counts_.onSuccess();
      if (counts_.ConsecutiveSuccesses >= maxRequests_) {
        setState(circuitbreaker::State::kClosed, now);
      }
      break;
    case circuitbreaker::State::kOpen:
      break;
  }
}

void CircuitBreaker::onFailure(circuitbreaker::State state, base::TimePoint now) {
  switch (state) {
    case circuitbreaker::State::kClosed:
      counts_.onFailure();
      if (readyToTrip_(counts_)) setState(circuitbreaker::State::kOpen, now);
      break;
    case circuitbreaker::State::kHalfOpen:
      setState(circuitbreaker::State::kOpen, now);
      break;
    case circuitbreaker::State::kOpen:
      break;
  }
}

}  // namespace tolvex::circuitbreaker
