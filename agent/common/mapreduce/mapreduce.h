// A small map-reduce engine: a feeder hands items one by one to a bounded set of mapper
// threads, whose results flow to one reducer; the caller waits for the reducer, for the end of
// its run context, or for the run's own time limit. Every thread a run starts is joined before
// MapReduce returns.
//
// Items are std::any. The "%T" name in "unexpected type received from mapper: %T" is the
// demangled C++ name of the held type with the project's "tolvex::" namespace dropped (for
// example "mapreduce::MergedResult", "int"), or "<nil>" for an empty item.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"

namespace tolvex::mapreduce {

using Item = std::any;

// Maps one item under the mappers' context. Runs on a mapper thread; a map that honours its
// context ends promptly when the run is cancelled (its result is then dropped).
using Map = std::function<Item(const base::ContextPtr& ctx, const Item& item)>;

// Ends the mappers' context.
using CancelFunc = std::function<void()>;

// What a reducer hands back, and what MapReduce returns: a result (possibly partial) and an
// error.
struct reduceOutput {
  Item result;
  absl::Status err;
};

class Reducer {
 public:
  virtual ~Reducer() = default;
  // Takes mapped items from `mapped` until it is closed or the reducer decides to stop; a
  // reducer that stops early calls `cancel` so that the remaining work ends. Runs on the
  // reducer thread.
  virtual reduceOutput Reduce(const base::ContextPtr& ctx, const CancelFunc& cancel,
                              base::Channel<Item>& mapped) = 0;
};

struct MapReducer {
  int64_t maxMappers = 0;     // items mapped at the same time; must be positive
  base::Duration timeout{0};  // the run's own time limit; 0 or less: none
  // Maps `items` (in order, at most maxMappers at a time) and reduces the results. Returns the
  // reducer's output when it finishes first; when the run context ends or the time limit
  // passes first, the reducer's output if it was already there with the error
  // "<reducer error>, partial reduction data: <reason>", else no result and
  // "no partial reduction data: <reason>".
  reduceOutput MapReduce(const base::ContextPtr& ctx, const Map& map, Reducer& reducer,
                         std::vector<Item> items) const;
};

// The item that mappers feeding a Merger return.
struct MergedResult {
  std::string Body;
  absl::Status Err;
};

// A Merger's result: the accepted bodies concatenated in arrival order and one error entry
// (OK for a success) per item taken.
struct MergedResults {
  std::string Body;
  std::vector<absl::Status> Errs;
};

// Collects MergedResult items. Stops (and cancels the mappers) at a foreign item type, when
// the bodies would exceed maxBufSz, at the first failure when stopOnFirstFailure and at the
// first success when stopOnFirstSuccess. The result is a MergedResults.
struct Merger final : public Reducer {
  int64_t maxBufSz = 0;
  bool stopOnFirstFailure = false;
  bool stopOnFirstSuccess = false;

  Merger() = default;
  Merger(int64_t max_buf_sz, bool stop_on_first_failure, bool stop_on_first_success)
      : maxBufSz(max_buf_sz),
        stopOnFirstFailure(stop_on_first_failure),
        stopOnFirstSuccess(stop_on_first_success) {}

  reduceOutput Reduce(const base::ContextPtr& ctx, const CancelFunc& cancel,
                      base::Channel<Item>& mapped) override;
};

inline constexpr int64_t kDefaultMergerMaxBufSz = int64_t{512} << 20;

// maxBufSz 512 MiB, stop on the first failure, not on the first success.
Merger MakeDefaultMerger();

// The "%T" name of an item's type (see the top of this file).
std::string ItemTypeName(const Item& item);

// The items of a typed list, in order.
template <typename T>
std::vector<Item> InterfaceSlice(const std::vector<T>& list) {
  return std::vector<Item>(list.begin(), list.end());
}

}  // namespace tolvex::mapreduce
