// A circuit breaker guards calls to a remote service: it counts the outcomes of the calls made
// through it, opens after enough consecutive failures and then refuses calls at once with an
// error that says when the next attempt will be made; after its timeout it lets a few trial
// calls through (half-open) and closes again when they succeed.
#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/random.h"

namespace tolvex::circuitbreaker {

enum class State : int { kClosed = 0, kHalfOpen = 1, kOpen = 2 };

// "closed", "halfOpen", "open"; any other value "unknown state: <n>".
std::string StateString(State state);
std::ostream& operator<<(std::ostream& os, State state);

// Outcomes of the calls admitted in the current generation.
struct Counts {
  uint32_t Requests = 0;              // calls admitted
  uint32_t TotalSuccesses = 0;        // successful calls
  uint32_t TotalFailures = 0;         // failed calls
  uint32_t ConsecutiveSuccesses = 0;  // successes since the last failure
  uint32_t ConsecutiveFailures = 0;   // failures since the last success

  void onRequest() { ++Requests; }
  void onSuccess() {
    ++TotalSuccesses;
    ++ConsecutiveSuccesses;
    ConsecutiveFailures = 0;
  }
  void onFailure() {
    ++TotalFailures;
    ++ConsecutiveFailures;
    ConsecutiveSuccesses = 0;
  }
  void clear() { *this = Counts{}; }

  bool operator==(const Counts&) const = default;
};

// The result-based timeout: sees the result of every call, as a pointer to the call's
// `const absl::StatusOr<T>` held in a std::any, and returns the breaker's next open period (zero
// or less: 60 seconds). Build one with TimeoutOnResult<T>.
using ResultTimeout = std::function<base::Duration(const std::any& result)>;

// Adapts a function of the call's typed result to a ResultTimeout. A call of another result
// type counts as a zero answer (60 seconds).
template <typename T>
ResultTimeout TimeoutOnResult(std::function<base::Duration(const absl::StatusOr<T>&)> fn) {
  return [fn = std::move(fn)](const std::any& result) {
    if (auto* typed = std::any_cast<const absl::StatusOr<T>*>(&result)) return fn(**typed);
    return base::Duration::zero();
  };
}

struct Settings {
  std::string Name;
  // Trial calls admitted while half-open, and consecutive successes needed to close; 0 → 1.
  uint32_t MaxRequests = 0;
  // Length of a generation while closed; zero or less: counts never reset while closed.
  base::Duration Interval{0};
  // Time spent open before turning half-open; zero or less → 60 seconds.
  base::Duration Timeout{0};
  // Evaluated after each failure while closed, under the breaker's lock; unset: more than 5
  // consecutive failures.
  std::function<bool(const Counts&)> ReadyToTrip;
  // When set, recomputes the timeout after every call.
  ResultTimeout SetTimeoutOnResult;
  // Called under the breaker's lock after every state change; must not call the breaker.
  std::function<void(const std::string& name, State from, State to)> OnStateChange;
  // When false, a random 0 to 59 whole seconds are added to every open period.
  bool JitterDisabled = false;
  // Time and the jitter's random source; not owned. The clock is required, the random source
  // unless the jitter is disabled. The registry fills in its own when unset.
  base::Clock* Clock = nullptr;
  base::Random* Random = nullptr;
};

class CircuitBreaker {
 public:
  // NewCircuitBreaker: a closed breaker that starts its first generation at once. Generations
  // and open periods are measured on the clock's monotonic time.
  explicit CircuitBreaker(const Settings& settings);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  const std::string& Name() const { return name_; }
  // The state as of now, after any transition that has come due.
  circuitbreaker::State State();
  // The counts of the current generation, as of now.
  circuitbreaker::Counts Counts();
  // "circuitbreaker:[<name>] is open, last err:<err>, next attempt at:<time>".
  absl::Status OpenError();

  // Runs `request` (a callable returning absl::StatusOr<T>) through the breaker and returns
  // its result unchanged; when the breaker refuses the call, returns the refusal (Unavailable)
  // without calling `request`. The call runs without the breaker's lock. An exception escaping
  // `request` counts as a failure, is logged with its stack and is thrown again.
  template <typename F>
  std::invoke_result_t<F&> Execute(F&& request);

 private:
  template <typename R>
  struct IsStatusOr : std::false_type {};
  template <typename T>
  struct IsStatusOr<absl::StatusOr<T>> : std::true_type {};

  // Admission: the generation of the admitted call, or the refusal.
  absl::StatusOr<uint64_t> beforeRequest();
  // Records the outcome of a call admitted in `generation`.
  void afterRequest(uint64_t generation, const std::any& result, const absl::Status& err);
  // Records a failure for an exception escaping a call and logs it.
  void onFatal(uint64_t generation, const std::exception_ptr& error);

  std::pair<circuitbreaker::State, uint64_t> currentState(base::MonoTime now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void toNewGeneration(base::MonoTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void setState(circuitbreaker::State state, base::MonoTime now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void onSuccess(circuitbreaker::State state, base::MonoTime now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void onFailure(circuitbreaker::State state, base::MonoTime now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::Status openErrorLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Constant after construction.
  const std::string name_;
  const uint32_t maxRequests_;
  const base::Duration interval_;
  const std::function<bool(const circuitbreaker::Counts&)> readyToTrip_;
  const std::function<void(const std::string&, circuitbreaker::State, circuitbreaker::State)>
      onStateChange_;
  const ResultTimeout setTimeoutOnResult_;
  const bool jitterDisabled_;
  base::Clock& clock_;
  base::Random* const random_;  // null only when the jitter is disabled

  std::mutex mutex_;
  base::Duration timeout_ ABSL_GUARDED_BY(mutex_);
  circuitbreaker::State state_ ABSL_GUARDED_BY(mutex_) = circuitbreaker::State::kClosed;
  uint64_t generation_ ABSL_GUARDED_BY(mutex_) = 0;
  circuitbreaker::Counts counts_ ABSL_GUARDED_BY(mutex_);
  // The end of the current generation (monotonic) and the same moment as shown in errors (wall
  // time when it was set).
  std::optional<base::MonoTime> expiry_ ABSL_GUARDED_BY(mutex_);
  std::optional<base::TimePoint> shownExpiry_ ABSL_GUARDED_BY(mutex_);
  absl::Status lastErr_ ABSL_GUARDED_BY(mutex_);  // OK: none
};

// "year/month/day hours:minutes:seconds" in local time; an unset time prints as the zero time,
// "0001/01/01 00:00:00".
std::string FormatBreakerTime(std::optional<base::TimePoint> time);

template <typename F>
std::invoke_result_t<F&> CircuitBreaker::Execute(F&& request) {
  using R = std::invoke_result_t<F&>;
  static_assert(IsStatusOr<R>::value, "a protected call returns absl::StatusOr<T>");
  absl::StatusOr<uint64_t> generation = beforeRequest();
  if (!generation.ok()) return R(generation.status());
  std::optional<R> result;
  try {
    result.emplace(request());
  } catch (...) {
    onFatal(*generation, std::current_exception());
    throw;
  }
  const R* view = &*result;
  afterRequest(*generation, std::any(view), result->status());
  return std::move(*result);
}

}  // namespace tolvex::circuitbreaker
