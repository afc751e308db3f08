// Retry machinery: a policy object (how many attempts, whether to retry, how long to wait),
// Retry (runs an operation under a policy as a task of its own), retry tokens and the SDK's
// process-wide pseudo-random generator.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/random.h"
#include "base/sleeper.h"
#include "sdk/common/http.h"
#include "sdk/common/sdk_log.h"

namespace tolvex::sdk {

// Base of every response record: the raw HTTP response it was read from (null when the call
// got no response).
class ZRIResponse {
 public:
  virtual ~ZRIResponse() = default;
  const HttpResponse* HTTPResponse() const { return RawResponse.get(); }

  std::shared_ptr<HttpResponse> RawResponse;
};

struct RetryPolicy {
  // Attempts allowed; 0 means no limit.
  uint64_t MaximumNumberAttempts = 1;
  // True when another attempt is to be made after attempt `attempt` (1-based). `response` may
  // be null.
  std::function<bool(const ZRIResponse* response, const absl::Status& error, uint64_t attempt)>
      ShouldRetryOperation;
  // The wait before the next attempt.
  std::function<base::Duration(const ZRIResponse* response, const absl::Status& error,
                               uint64_t attempt)>
      NextDuration;
};

// {1, never retry, zero wait}.
RetryPolicy NoRetryPolicy();

// The per-request part of a request record: `RequestMetadata RequestMetadata;`.
struct RequestMetadata {
  std::optional<sdk::RetryPolicy> RetryPolicy;
};

// The result of one operation call or of Retry: the response (may be null) and the error.
struct OperationResult {
  std::shared_ptr<ZRIResponse> response;
  absl::Status error;
};

using Operation = std::function<OperationResult(const base::ContextPtr& ctx)>;

// The threads that Retry runs its attempt loops on. A thread is started whenever a task finds
// no idle one, so a hung attempt never delays another; a thread whose task ends waits for the
// next one unless `max_idle` threads wait already, and then ends. Kept threads keep their
// per-thread state (allocator arena, OpenSSL random generators) from one request to the next.
class RetryTaskPool {
 public:
  static constexpr size_t kDefaultMaxIdle = 4;
  explicit RetryTaskPool(size_t max_idle) : max_idle_(max_idle) {}
  // Waits for the tasks still running and for every thread to leave: a pool goes away only
  // when nothing runs on it any more (the default pool never does).
  ~RetryTaskPool();
  RetryTaskPool(const RetryTaskPool&) = delete;
  RetryTaskPool& operator=(const RetryTaskPool&) = delete;

  // The process-wide pool. At process exit it waits (at most kExitDrainLimit) for the tasks
  // still running, before OpenSSL's own exit clean-up: an attempt abandoned by a Retry whose
  // context ended finishes on its own, and must not touch OpenSSL after that clean-up.
  static RetryTaskPool& Default();
  static constexpr std::chrono::seconds kExitDrainLimit{2};

  // Runs `task` on a thread of the pool; never blocks on other tasks.
  void Submit(std::function<void()> task);
  // Threads started and not yet ended (busy or idle).
  size_t Threads() const;

 private:
  void Loop();
  // Waits up to `limit` until no task runs; afterwards the threads leave their OpenSSL state to
  // OpenSSL's clean-up.
  void DrainAtExit(std::chrono::milliseconds limit);

  const size_t max_idle_;
  mutable std::mutex mu_;
  std::condition_variable wake_;             // a task was queued, or the pool is stopping
  std::condition_variable gone_;             // a thread left
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t idle_ = 0;                          // threads waiting for a task; guarded by mu_
  size_t threads_ = 0;                       // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  bool drained_ = false;                     // guarded by mu_
  size_t busy_ = 0;                          // threads running a task; guarded by mu_
};

struct RetryOptions {
  // Waits between attempts (the runtime's sleeper). Required when the policy retries: a wait
  // due without one ends the retry with an error.
  std::shared_ptr<base::Sleeper> sleeper;
  // Default: DefaultSdkLogger().
  std::shared_ptr<const SdkLogger> logger;
  // Where the attempt loop runs. Default: RetryTaskPool::Default(). Not owned.
  RetryTaskPool* pool = nullptr;
};

// Runs `operation` under `policy` as a task of its own (on options.pool) and waits for its result
// or for the end of `ctx`, whichever comes first. On cancellation returns ctx's error with the
// response of the last completed attempt (if any); the task then runs to its end in the background
// and its hand-off never blocks. No wait follows the last allowed attempt. Between attempts, when
// ctx has a deadline that now + wait would pass (on the monotonic time), stops with "now() +
// computed backoff duration exceeds request deadline". An exception escaping an attempt becomes
// "panicked while retrying operation. Panic was: %s\nStack: %s".
OperationResult Retry(const base::ContextPtr& ctx, Operation operation, const RetryPolicy& policy,
                      const RetryOptions& options);

// The same with the request record passed to the operation (the record is copied, so the
// background task never refers to the caller's).
template <typename Request>
OperationResult Retry(const base::ContextPtr& ctx, const Request& request,
                      std::function<OperationResult(const base::ContextPtr&, const Request&)> op,
                      const RetryPolicy& policy, RetryOptions options) {
  auto copy = std::make_shared<const Request>(request);
  return Retry(
      ctx, [copy, op = std::move(op)](const base::ContextPtr& c) { return op(c, *copy); }, policy,
      std::move(options));
}

// The SDK's process-wide pseudo-random generator (retry tokens, federation back-off jitter).
// Thread-safe.
base::Random& SdkRandom();
// Re-seeds SdkRandom() with `unix_nanos` plus a process-wide counter incremented first (so the
// first client adds 1). Every new base client does this.
void ReseedSdkRandom(int64_t unix_nanos);

// 32 characters drawn uniformly from a-z, 0-9, A-Z (index 0 to 61 per character).
std::string RetryToken(base::Random& random = SdkRandom());
// Fills an absent or empty token with a fresh RetryToken().
void FillRetryToken(std::optional<std::string>& token, base::Random& random = SdkRandom());

}  // namespace tolvex::sdk
