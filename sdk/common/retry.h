// Retry machinery: a policy object (how many attempts, whether to retry, how long to wait),
// Retry (runs an operation under a policy as a task of its own), retry tokens and the SDK's
// process-wide pseudo-random generator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

struct RetryOptions {
  // Waits between attempts (the runtime's sleeper). Required when the policy retries: a wait
  // due without one ends the retry with an error.
  std::shared_ptr<base::Sleeper> sleeper;
  // Default: DefaultSdkLogger().
  std::shared_ptr<const SdkLogger> logger;
};

// Runs `operation` under `policy` on a task of its own and waits for its result or for the
// end of `ctx`, whichever comes first. On cancellation returns ctx's error with the response
// of the last completed attempt (if any); the task then runs to its end in the background and
// its hand-off never blocks. No wait follows the last allowed attempt. Between attempts, when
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
