// A small bounded queue that never holds its sender back for long: when the queue is full, a new
// item pushes out the oldest one. The command scheduler uses one as its wake-up signal, so that
// any number of wake-ups collapse into a few pending ones.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel.h"

namespace tolvex::ring {

namespace internal {
// Ends the program: a ring channel without room is a programming error.
[[noreturn]] void DieInvalidSize();
}  // namespace internal

template <typename T>
class RingChannel {
 public:
  // Use NewRingChannel.
  explicit RingChannel(int size)
      : input_(0), output_(static_cast<size_t>(size)), size_(size), relay_([this] { Relay(); }) {}

  ~RingChannel() { Close(); }
  RingChannel(const RingChannel&) = delete;
  RingChannel& operator=(const RingChannel&) = delete;

  // The entry point, a rendezvous: a Send completes as soon as the relay takes the item.
  base::Channel<T>& In() { return input_; }
  // The queue consumers take items from; it is closed once Close() was called and the relay
  // has moved every item already sent.
  base::Channel<T>& Out() { return output_; }
  // Items now waiting in Out().
  size_t Len() const { return output_.Len(); }
  // The capacity of Out().
  int Size() const { return size_; }
  // Closes the entry point: sends after this fail. Returns once the relay has moved every item
  // already sent into Out() and closed it, so a consumer sees exactly what was sent before.
  // The relay never blocks on Out(), so this wait is short.
  void Close() {
    input_.Close();
    std::call_once(joined_, [this] { relay_.join(); });
  }

 private:
  void Relay() {
    while (std::optional<T> item = input_.Receive()) {
      // Full: drop the oldest. Consumers may have emptied the queue meanwhile, in which case
      // nothing is taken out. Only this thread adds to output_, so there is room afterwards.
      if (output_.Len() >= output_.Cap()) output_.TryReceive();
      output_.TrySend(std::move(*item));
    }
    output_.Close();
  }

  base::Channel<T> input_;   // rendezvous; thread-safe
  base::Channel<T> output_;  // capacity size_; thread-safe
  const int size_;
  std::once_flag joined_;
  std::thread relay_;  // declared last: starts after the channels exist
};

// Creates a ring channel of `size` items and starts its relay thread. A size of zero or less
// ends the program with "invalid negative or empty size in NewRingChannel".
template <typename T>
std::unique_ptr<RingChannel<T>> NewRingChannel(int size) {
  if (size <= 0) internal::DieInvalidSize();
  return std::make_unique<RingChannel<T>>(size);
}

}  // namespace tolvex::ring
