// Internal to the store implementations: detects a store call made from inside an
// UpdateHeader callback, which runs while the store holds its write lock and would otherwise
// deadlock (or, for a read, lock a shared mutex twice).
#pragma once

#include "absl/status/status.h"

namespace tolvex::store::internal {

// While alive, marks the current thread as running an UpdateHeader callback.
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// FailedPrecondition when the current thread is inside an UpdateHeader callback.
absl::Status CheckNotInCallback();

}  // namespace tolvex::store::internal
