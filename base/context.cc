/*
 * Builds contexts into a tree. Make gives each child the earlier of its own and its parent's
 * deadline and registers it with the parent by weak pointer. End keeps the first error, notifies
 * wakers and ends live children with that error. A deadline is not timed here; Err notices a
 * passed deadline when read and ends the context then.
 */
#include "base/context.h"

#include <algorithm>

namespace tolvex::base {

Context::Context(Clock& clock, ContextPtr parent, std::optional<MonoTime> deadline)
    : clock_(clock), parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() = default;

ContextPtr Context::Background(Clock& clock) {
  return ContextPtr(new Context(clock, nullptr, std::nullopt));
}

ContextPtr Context::Make(const ContextPtr& parent, std::optional<MonoTime> deadline) {
  // For example, a parent deadline of 10 s and a requested 20 s gives 10 s; with no requested
  // deadline, the parent's is inherited.
  if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
    deadline = parent->deadline_;
  }
  ContextPtr child(new Context(parent->clock_, parent, deadline));
  absl::Status parent_err;
  {
    std::lock_guard<std::mutex> lock(parent->mu_);
    parent_err = parent->err_;
    // The check and the registration share the parent's lock, so a parent ending at the same time
    // either finds this child in children_ or has already stored the error read here.
    if (parent_err.ok()) parent->children_.push_back(child);
    // Drop children that no longer exist so a long-lived parent does not grow.
    parent->children_.erase(
        std::remove_if(parent->children_.begin(), parent->children_.end(),
                       [](const std::weak_ptr<Context>& c) { return c.expired(); }),
        parent->children_.end());
  }
  // A child of a parent that has already ended is born ended with the parent's error.
  if (!parent_err.ok()) child->End(parent_err);
  return child;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return Make(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, MonoTime deadline) {
  return Make(parent, deadline);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return Make(parent, parent->clock_.DeadlineIn(timeout));
}

void Context::Cancel() {
  // A deadline that has already passed ended the context first.
  if (deadline_ && clock_.MonoNow() >= *deadline_) {
    End(absl::DeadlineExceededError(kDeadlineExceeded));
  } else {
    End(absl::CancelledError(kCanceled));
  }
}

void Context::End(absl::Status reason) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first reason is kept; later calls return without effect.
    if (!err_.ok()) return;
    err_ = std::move(reason);
    children.swap(children_);
  }
  // Wakers and children are notified after mu_ is released, and each child is ended with the error
  // just stored.
  wakers_.NotifyAll();
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->End(Err());
  }
}

absl::Status Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_.ok()) return err_;
  }
  // A passed deadline is found here on reading and turned into an end, which also ends the
  // children.
  if (deadline_ && clock_.MonoNow() >= *deadline_) {
    const_cast<Context*>(this)->End(absl::DeadlineExceededError(kDeadlineExceeded));
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  return absl::OkStatus();
}

void Context::Wait() const { WaitAny(clock_, {this}); }

bool Context::WaitFor(Duration d) const {
  // WaitAny's result is compared with 0, the index of this context in the list passed to it.
  return WaitAny(clock_, {this}, clock_.DeadlineIn(d)) == 0;
}

}  // namespace tolvex::base
