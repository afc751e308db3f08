#include "agent/common/mapreduce/mapreduce.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/waitable.h"

namespace tolvex::mapreduce {
namespace {

// Joins every thread of a run on every way out of MapReduce, after ending the mappers' context
// and closing the queues so that no thread stays blocked on a hand-over.
class RunThreads {
 public:
  RunThreads(base::ContextPtr mctx, base::Channel<Item>& inputs, base::Channel<Item>& outputs)
      : mctx_(std::move(mctx)), inputs_(inputs), outputs_(outputs) {}
  ~RunThreads() {
    StopQueues();
    for (std::thread& t : threads_) t.join();
  }
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;

  template <typename F>
  void Start(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }
  // Ends the mappers' context and releases every thread blocked on a queue: the feeder's
  // hand-over fails, and so does a mapper's, which drops its result.
  void StopQueues() {
    mctx_->Cancel();
    inputs_.Close();
    outputs_.Close();
  }

 private:
  base::ContextPtr mctx_;
  base::Channel<Item>& inputs_;
  base::Channel<Item>& outputs_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string ItemTypeName(const Item& item) {
  if (!item.has_value()) return "<nil>";
  int status = 0;
  char* raw = abi::__cxa_demangle(item.type().name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && raw != nullptr) ? std::string(raw) : item.type().name();
  std::free(raw);
  static constexpr std::string_view kProject = "tolvex::";
  for (size_t at = name.find(kProject); at != std::string::npos; at = name.find(kProject, at)) {
    name.erase(at, kProject.size());
  }
  return name;
}

reduceOutput MapReducer::MapReduce(const base::ContextPtr& ctx, const Map& map, Reducer& reducer,
                                   std::vector<Item> items) const {
  if (maxMappers <= 0) {
    return {Item{}, absl::InvalidArgumentError("maxMappers must be a positive integer")};
  }
  base::ContextPtr mctx = timeout > base::Duration::zero()
                              ? base::Context::WithTimeout(ctx, timeout)
                              : base::Context::WithCancel(ctx);
  const CancelFunc cancel = [mctx] { mctx->Cancel(); };
  base::Channel<Item> inputs(0);
  base::Channel<Item> outputs(0);
  base::Channel<reduceOutput> mailbox(1);
  const size_t mappers =
      static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(maxMappers), items.size()));
  std::atomic<size_t> live_mappers{mappers};
  if (mappers == 0) outputs.Close();

  // Declared after everything the threads use, so that it joins them before those go.
  RunThreads threads(mctx, inputs, outputs);
  threads.Start([&] {
    for (Item& item : items) {
      if (mctx->Done() || !inputs.Send(std::move(item))) break;
    }
    inputs.Close();
  });
  for (size_t i = 0; i < mappers; ++i) {
    threads.Start([&] {
      while (!mctx->Done()) {
        std::optional<Item> in = inputs.Receive();
        if (!in || mctx->Done()) break;
        Item out = map(mctx, *in);
        if (mctx->Done() || !outputs.Send(std::move(out))) break;
      }
      if (live_mappers.fetch_sub(1) == 1) outputs.Close();
    });
  }
  threads.Start([&] { mailbox.Send(reducer.Reduce(mctx, cancel, outputs)); });

  // The reducer's cancel ends the mappers' context but not this wait: the queues are closed then
  // (the mappers could be blocked handing results to a reducer that stopped taking them) and
  // the wait goes on for the reducer's output. The run context is checked before the mailbox,
  // so that an output found after the run context ended is reported as partial.
  base::Clock& clock = ctx->clock();
  const base::MonoTime deadline = mctx->Deadline().value_or(base::MonoTime::max());
  bool queues_closed = false;
  absl::Status reason;
  for (;;) {
    base::WaitAny(clock, {ctx.get(), &mailbox, queues_closed ? nullptr : mctx.get()}, deadline);
    if (ctx->Done()) {
      reason = ctx->Err();
      break;
    }
    if (clock.MonoNow() >= deadline) {
      reason = absl::DeadlineExceededError(base::kDeadlineExceeded);
      break;
    }
    if (std::optional<reduceOutput> out = mailbox.TryReceive()) return *std::move(out);
    if (!queues_closed && mctx->Done()) {
      threads.StopQueues();
      queues_closed = true;
    }
  }
  const std::string why(reason.message());
  if (std::optional<reduceOutput> partial = mailbox.TryReceive()) {
    return {std::move(partial->result),
            absl::Status(reason.code(), fmt::format("{}, partial reduction data: {}",
                                                    base::ErrorText(partial->err), why))};
  }
  return {Item{}, absl::Status(reason.code(), "no partial reduction data: " + why)};
}

reduceOutput Merger::Reduce(const base::ContextPtr& /*ctx*/, const CancelFunc& cancel,
                            base::Channel<Item>& mapped) {
  MergedResults results;
  int64_t total = 0;
  auto stop = [&](absl::Status err) {
    cancel();
    return reduceOutput{std::move(results), std::move(err)};
  };
  while (std::optional<Item> item = mapped.Receive()) {
    auto* merged = std::any_cast<MergedResult>(&*item);
    if (merged == nullptr) {
      return stop(absl::InvalidArgumentError("unexpected type received from mapper: " +
                                             ItemTypeName(*item)));
    }
    const auto size = static_cast<int64_t>(merged->Body.size());
    if (total + size > maxBufSz)
      return stop(absl::ResourceExhaustedError("merger maxBufSz reached"));
    if (!merged->Err.ok() && stopOnFirstFailure) {
      results.Errs.push_back(std::move(merged->Err));
      return stop(absl::OkStatus());
    }
    const bool success = merged->Err.ok();
    results.Body += merged->Body;
    results.Errs.push_back(std::move(merged->Err));
    if (stopOnFirstSuccess && success) return stop(absl::OkStatus());
    total += size;
  }
  return {std::move(results), absl::OkStatus()};
}

Merger MakeDefaultMerger() {
  return Merger(kDefaultMergerMaxBufSz, /*stop_on_first_failure=*/true,
                /*stop_on_first_success=*/false);
}

}  // namespace tolvex::mapreduce
