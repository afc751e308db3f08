// A bounded multi-producer multi-consumer queue with close, in the manner of a buffered
// channel. A capacity of 0 makes a rendezvous: Send completes only when a receiver takes the
// item.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/waitable.h"

namespace tolvex::base {

template <typename T>
class Channel final : public Waitable {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Blocks until the item is queued (or, for a rendezvous, taken). Returns false when the
  // channel is closed; the item is then dropped.
  bool Send(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < std::max<size_t>(capacity_, 1); });
    if (closed_) return false;
    uint64_t ticket = ++sent_;
    items_.push_back(std::move(item));
    Notify(lock);
    if (capacity_ == 0) {
      cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
      if (taken_ >= ticket) return true;
      // Closed before a receiver took it: take the item back, so that a send reported as
      // failed is never delivered by a later drain. A rendezvous queues one item at most, and
      // it is this one.
      items_.pop_front();
      return false;
    }
    return true;
  }

  // Queues the item only if there is room now (for a rendezvous: never). Returns whether it
  // was queued.
  bool TrySend(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    ++sent_;
    items_.push_back(std::move(item));
    Notify(lock);
    return true;
  }

  // Blocks until an item arrives; returns nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(lock);
  }

  // Takes an item if one is waiting.
  std::optional<T> TryReceive() {
    std::unique_lock<std::mutex> lock(mu_);
    return TakeLocked(lock);
  }

  // Closes the channel: senders fail, receivers drain what is queued and then see nullopt.
  void Close() {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    Notify(lock);
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Closed and nothing left to receive.
  bool Drained() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ && items_.empty();
  }
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t Cap() const { return capacity_; }

  // Ready when an item can be received or the channel is closed.
  bool Ready() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ || !items_.empty();
  }
  void AddWaker(const std::shared_ptr<Waker>& w) override { wakers_.Add(w); }
  void RemoveWaker(const Waker* w) override { wakers_.Remove(w); }

 private:
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    Notify(lock);
    return item;
  }
  void Notify(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    cv_.notify_all();
    wakers_.NotifyAll();
    lock.lock();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  uint64_t sent_ = 0;    // guarded by mu_; tickets of a rendezvous
  uint64_t taken_ = 0;   // guarded by mu_
  WakerList wakers_;
};

}  // namespace tolvex::base
