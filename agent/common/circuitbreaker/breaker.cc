/*
 * Implements the breaker's state machine. Every public entry takes the mutex, and currentState
 * first applies any transition whose expiry has passed before the counts are read or updated.
 * Execute calls beforeRequest to admit a call and get its generation, runs the call without the
 * lock, and then afterRequest or onFatal record the outcome only while that generation is still
 * current. setState moves between closed, open and half-open, and each move starts a new
 * generation through toNewGeneration. That step clears the counts and sets the expiry from the
 * interval, from the timeout plus jitter, or to none.
 */
#include "agent/common/circuitbreaker/breaker.h"

#include <chrono>
#include <stdexcept>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "agent/common/control/panic.h"
#include "agent/common/logger/log.h"

namespace tolvex::circuitbreaker {
namespace {

// Open period used when Settings.Timeout is zero or less, and again whenever the result-based
// timeout answers zero or less.
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(60);
// The default trip rule fires at more than this many consecutive failures, so at the sixth one.
constexpr uint32_t kDefaultTripFailures = 5;
// Bound handed to Random::Int63n in toNewGeneration on every opening while jitter is on.
constexpr int64_t kJitterSeconds = 60;  // 0 to 59 whole seconds

// The breaker keeps the clock as a reference, so a null pointer is rejected here, while members
// are being initialised, by throwing.
base::Clock& RequiredClock(const Settings& settings) {
  if (settings.Clock == nullptr) {
    throw std::invalid_argument("circuit breaker " + settings.Name + ": no clock");
  }
  return *settings.Clock;
}

// Text of the last error in open messages; an OK status, the initial value of lastErr_, prints as
// "<nil>".
std::string ErrText(const absl::Status& err) {
  return err.ok() ? "<nil>" : std::string(err.message());
}

// A monotonic moment as wall time, for messages.
std::optional<base::TimePoint> ShownTime(const base::Clock& clock,
                                         std::optional<base::MonoTime> at) {
  // Shifts the current wall time by the monotonic distance to `at`: an expiry 30 minutes ahead on
  // the monotonic clock shows as wall-clock now plus 30 minutes, fixed at the moment it is
  // computed. An unset expiry stays unset.
  if (!at) return std::nullopt;
  return clock.Now() + (*at - clock.MonoNow());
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
  // Treats the count of the time point's duration as nanoseconds since the Unix epoch; the format
  // has whole seconds only, so 12:00:20.9 prints as 12:00:20.
  absl::Time t = absl::FromUnixNanos(time->time_since_epoch().count());
  return absl::FormatTime("%Y/%m/%d %H:%M:%S", t, absl::LocalTimeZone());
}

// MaxRequests 0 becomes 1, a negative interval becomes zero (no closed expiry), an unset
// ReadyToTrip becomes the more-than-5 rule and a non-positive timeout becomes 60 seconds;
// RequiredClock throws before the body runs if the clock is missing.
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
      clock_(RequiredClock(settings)),
      random_(settings.Random),
      timeout_(settings.Timeout > base::Duration::zero() ? settings.Timeout : kDefaultTimeout) {
  // Each opening draws jitter from random_ in toNewGeneration, so a missing source is rejected
  // here rather than at the first trip.
  if (random_ == nullptr && !jitterDisabled_) {
    throw std::invalid_argument("circuit breaker " + name_ + ": no random source for the jitter");
  }
  // The first generation moves generation_ from 0 to 1 and sets the closed expiry to now plus the
  // interval, or to none when the interval is zero.
  std::lock_guard<std::mutex> lock(mutex_);
  toNewGeneration(clock_.MonoNow());
}

circuitbreaker::State CircuitBreaker::State() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading the state may change it: an expired open period turns half-open here, and
  // OnStateChange fires under this lock.
  return currentState(clock_.MonoNow()).first;
}

circuitbreaker::Counts CircuitBreaker::Counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Called for its side effect, so counts of an expired closed generation come back cleared.
  currentState(clock_.MonoNow());
  return counts_;
}

absl::Status CircuitBreaker::OpenError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return openErrorLocked();
}

// Uses the wall-clock copy of the current generation's expiry, so when called while not open the
// time shown is the closed interval's end or the zero time.
absl::Status CircuitBreaker::openErrorLocked() const {
  return absl::UnavailableError(
      absl::StrCat("circuitbreaker:[", name_, "] is open, last err:", ErrText(lastErr_),
                   ", next attempt at:", FormatBreakerTime(shownExpiry_)));
}

absl::StatusOr<uint64_t> CircuitBreaker::beforeRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [state, generation] = currentState(clock_.MonoNow());
  // Refused while open without being counted, so Requests is unchanged.
  if (state == circuitbreaker::State::kOpen) return openErrorLocked();
  // In half-open, Requests counts trial calls admitted since the turn, including ones still
  // running; with MaxRequests 2, a third caller while two run is refused. shownExpiry_ is unset in
  // half-open, so the message shows the zero time.
  if (state == circuitbreaker::State::kHalfOpen && counts_.Requests >= maxRequests_) {
    return absl::UnavailableError(
        absl::StrCat("circuitbreaker:[", name_,
                     "] too many requests. next attempt at:", FormatBreakerTime(shownExpiry_)));
  }
  // Counting at admission rather than at completion is what bounds the number of concurrent trial
  // calls.
  counts_.onRequest();
  return generation;
}

void CircuitBreaker::afterRequest(uint64_t generation, const std::any& result,
                                  const absl::Status& err) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs for every completed call before the generation check, so even a stale call's result sets
  // timeout_; the new value only takes effect when the breaker next opens.
  if (setTimeoutOnResult_) {
    base::Duration timeout = setTimeoutOnResult_(result);
    timeout_ = timeout > base::Duration::zero() ? timeout : kDefaultTimeout;
  }
  // Also overwritten by stale calls, and by successes with OK, which prints as <nil>.
  lastErr_ = err;
  base::MonoTime now = clock_.MonoNow();
  auto [state, current] = currentState(now);
  // A call admitted in an earlier generation (a state change or a closed rollover happened since)
  // is dropped, so it can neither trip nor close the breaker.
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
    base::MonoTime now = clock_.MonoNow();
    auto [state, current] = currentState(now);
    // Same stale-generation rule as afterRequest; the timeout hook and lastErr_ are left alone
    // because there is no result.
    if (current == generation) onFailure(state, now);
  }
  // Logged after the lock is released; Execute rethrows once this returns.
  TLOG("fatal error {} in {} Execute will panic", control::ErrorText(error), name_);
  TLOG("{}", control::StackTraceOf(error));
}

// Applies only the transitions time alone causes; the expiry must be strictly before now, so
// exactly at the expiry the old state holds. Half-open has no expiry and leaves only on a call
// outcome.
std::pair<circuitbreaker::State, uint64_t> CircuitBreaker::currentState(base::MonoTime now) {
  switch (state_) {
    case circuitbreaker::State::kClosed:
      // Closed rollover: the counts clear and the generation increments without a state change, so
      // OnStateChange is not called.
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

void CircuitBreaker::toNewGeneration(base::MonoTime now) {
  // Bumping the generation makes every call admitted before it stale for afterRequest and onFatal.
  ++generation_;
  counts_.clear();
  switch (state_) {
    case circuitbreaker::State::kClosed:
      if (interval_ == base::Duration::zero()) {
        expiry_.reset();
      } else {
        expiry_ = now + interval_;
      }
      shownExpiry_ = ShownTime(clock_, expiry_);
      break;
    case circuitbreaker::State::kOpen: {
      base::Duration open = timeout_;
      // With a 30-minute timeout and a draw of 59, the expiry is 30 minutes 59 seconds after now.
      if (!jitterDisabled_) open += std::chrono::seconds(random_->Int63n(kJitterSeconds));
      expiry_ = now + open;
      shownExpiry_ = ShownTime(clock_, expiry_);
      break;
    }
    case circuitbreaker::State::kHalfOpen:
      // Half-open never times out, and its errors show the zero time.
      expiry_.reset();
      shownExpiry_.reset();
      break;
  }
}

void CircuitBreaker::setState(circuitbreaker::State state, base::MonoTime now) {
  // Setting the current state again does nothing: no new generation and no callback.
  if (state_ == state) return;
  circuitbreaker::State previous = state_;
  state_ = state;
  toNewGeneration(now);
  // Runs after the new generation is set up, still under the mutex.
  if (onStateChange_) onStateChange_(name_, previous, state);
}

void CircuitBreaker::onSuccess(circuitbreaker::State state, base::MonoTime now) {
  switch (state) {
    case circuitbreaker::State::kClosed:
      counts_.onSuccess();
      break;
    case circuitbreaker::State::kHalfOpen:
      counts_.onSuccess();
      // Successes count from the start of the half-open generation; with MaxRequests 2, the second
      // success closes the breaker into a fresh closed generation.
      if (counts_.ConsecutiveSuccesses >= maxRequests_) {
        setState(circuitbreaker::State::kClosed, now);
      }
      break;
    // Outcomes recorded under an open generation are ignored.
    case circuitbreaker::State::kOpen:
      break;
  }
}

void CircuitBreaker::onFailure(circuitbreaker::State state, base::MonoTime now) {
  switch (state) {
    case circuitbreaker::State::kClosed:
      counts_.onFailure();
      // ReadyToTrip sees the counts including this failure and runs under the lock.
      if (readyToTrip_(counts_)) setState(circuitbreaker::State::kOpen, now);
      break;
    case circuitbreaker::State::kHalfOpen:
      // Any failing trial call reopens the breaker at once with a fresh, possibly jittered, open
      // period.
      setState(circuitbreaker::State::kOpen, now);
      break;
    case circuitbreaker::State::kOpen:
      break;
  }
}

}  // namespace tolvex::circuitbreaker
