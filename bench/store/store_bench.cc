// Operations per second of the local command store, each on a fresh temporary state root.
// Writes are durable (WAL, synchronous=FULL), so the write figures are bounded by fsync;
// all figures are per wall-clock second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "plugins/tolvex/store/store.h"

namespace tolvex::store {
namespace {

// Owns a fresh directory under the system temporary directory and removes it with all its contents
// on destruction; failing to create it aborts the run, while errors from removal are dropped.
class TempRoot {
 public:
  TempRoot() {
    // mkdtemp replaces XXXXXX in place, which is why the string's buffer is handed to it writable.
    std::string tmpl = (std::filesystem::temp_directory_path() / "storebench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens a store on the root and aborts if that fails, so a benchmark never times a broken store.
std::unique_ptr<CmdStore> OpenOrDie(const TempRoot& root) {
  StoreOptions opts;
  opts.stateRoot = root.path();
  auto store = NewLocalStore(opts);
  if (!store.ok()) std::abort();
  return *std::move(store);
}

// Each i gives a distinct ID, sequence number and receive time; for example i=3 gives an ID ending
// "bench3" and sequence number 1700000003.
CommandHeader Header(int64_t i) {
  CommandHeader h;
  h.set_commandid("zrid1.instanceagentcommand.oc1.phx.bench" + std::to_string(i));
  h.set_backendsequencenumber(1700000000 + i);
  h.set_deliverystate(DeliveryState::ACK);
  h.set_countack(1);
  h.mutable_timereceived()->set_seconds(1700000000 + i);
  return h;
}

// Each pass queues a new header, so the queue grows by one entry per iteration over the run.
void BM_QueuePut(benchmark::State& state) {
  TempRoot root;
  auto store = OpenOrDie(root);
  int64_t i = 0;
  for (auto _ : state) {
    CommandHeader h = Header(i++);
    auto seq = store->CommandWaitingPut(h);
    if (!seq.ok()) state.SkipWithError("CommandWaitingPut failed");
    benchmark::DoNotOptimize(seq);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePut)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Reads the first `range(0)` entries of a queue of 1000, as the scheduler does every pass.
void BM_BatchRead(benchmark::State& state) {
  TempRoot root;
  auto store = OpenOrDie(root);
  // The queue is filled before timing, so only the batch reads are measured.
  for (int64_t i = 0; i < 1000; ++i) {
    CommandHeader h = Header(i);
    if (!store->CommandWaitingPut(h).ok()) std::abort();
  }
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto batch = store->CommandWaitingGetBatch(n);
    // A batch of fewer than n entries counts as failure, as does an error.
    if (!batch.ok() || static_cast<int>(batch->size()) != n) {
      state.SkipWithError("CommandWaitingGetBatch failed");
    }
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BatchRead)->Arg(5)->Arg(15)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One atomic read-modify-write of a header among 100, like marking a command IN_PROGRESS.
void BM_HeaderUpdate(benchmark::State& state) {
  TempRoot root;
  auto store = OpenOrDie(root);
  constexpr int64_t kHeaders = 100;
  for (int64_t i = 0; i < kHeaders; ++i) {
    CommandHeader h = Header(i);
    if (!store->CommandPut(h).ok()) std::abort();
  }
  int64_t i = 0;
  for (auto _ : state) {
    // i % kHeaders cycles through the 100 IDs, for example iteration 250 updates header 50;
    // Header() is rebuilt only for its ID.
    auto updated = store->UpdateHeader(Header(i++ % kHeaders).commandid(), [](CommandHeader& h) {
      h.set_countruns(h.countruns() + 1);
      h.set_commandstate(CommandState::IN_PROGRESS);
      return absl::OkStatus();
    });
    if (!updated.ok()) state.SkipWithError("UpdateHeader failed");
    benchmark::DoNotOptimize(updated);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderUpdate)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same from several threads at once: writers queue behind one another.
void BM_HeaderUpdateThreads(benchmark::State& state) {
  // Shared by all four threads; setup and teardown by thread 0 rely on the benchmark library
  // holding every thread at the start and the end of the timed loop.
  static TempRoot* root = nullptr;
  static std::unique_ptr<CmdStore> store;
  if (state.thread_index() == 0) {
    root = new TempRoot();
    store = OpenOrDie(*root);
    CommandHeader h = Header(0);
    if (!store->CommandPut(h).ok()) std::abort();
  }
  for (auto _ : state) {
    // Every thread updates the same single header, so every update contends with the others.
    auto updated = store->UpdateHeader(Header(0).commandid(), [](CommandHeader& h) {
      h.set_countruns(h.countruns() + 1);
      return absl::OkStatus();
    });
    if (!updated.ok()) state.SkipWithError("UpdateHeader failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    store.reset();
    delete root;
    root = nullptr;
  }
}
BENCHMARK(BM_HeaderUpdateThreads)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvex::store

BENCHMARK_MAIN();
