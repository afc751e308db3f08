// Many threads on one store: header read-modify-writes lose nothing, readers see whole
// transactions. Runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "plugins/tolvex/store/test_util.h"
#include "testing_util/temp_dir.h"

namespace tolvex::store {
namespace {

using fakes::Backend;
using testing_util::TempDir;

// Runs once per backend. Each test gets a fresh temporary directory and a store opened with the
// real clock, so timeUpdated values are not checked here.
class StoreConcurrencyTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { store_ = GetParam().open(dir_.path(), base::Clock::Real()); }
  TempDir dir_;
  std::unique_ptr<CmdStore> store_;
};

// Even-numbered threads increment countRuns and odd-numbered ones countAck, each 25 times, through
// UpdateHeader. Any lost read-modify-write would leave a total below its expected count.
TEST_P(StoreConcurrencyTest, ConcurrentUpdatesOfOneHeaderAreAllKept) {
  CommandHeader h;
  h.set_commandid("shared");
  ASSERT_TRUE(store_->CommandPut(h).ok());

  // Two kinds of writers change different fields of the same header, as the handlers
  // (acknowledgement counters) and the scheduler (runs) do.
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  // Counted atomically because every writer thread may increment it.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = store_->UpdateHeader("shared", [t](CommandHeader& cur) {
          if (t % 2 == 0) {
            cur.set_countruns(cur.countruns() + 1);
          } else {
            cur.set_countack(cur.countack() + 1);
          }
          return absl::OkStatus();
        });
        if (!r.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto final = store_->CommandGet("shared");
  ASSERT_TRUE(final.ok() && final->has_value());
  // kThreads / 2 * kRounds = 4 / 2 * 25 = 50 increments per field, which holds only if no update
  // overwrote another.
  EXPECT_EQ((*final)->countruns(), kThreads / 2 * kRounds);
  EXPECT_EQ((*final)->countack(), kThreads / 2 * kRounds);
}

// Two readers poll the queue while two writers queue 25 commands each. A failed read, a batch
// whose numbers do not rise strictly, or an entry whose header cannot be read all count as bad
// batches.
TEST_P(StoreConcurrencyTest, QueueingWhileReadingBatches) {
  constexpr int kWriters = 2;
  constexpr int kPerWriter = 25;
  std::atomic<bool> done{false};
  std::atomic<int> bad_batches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto batch = store_->CommandWaitingGetBatch(1000);
        if (!batch.ok()) {
          ++bad_batches;
          continue;
        }
        // A snapshot: numbers strictly ascending, and each entry's command already stored.
        for (size_t i = 0; i < batch->size(); ++i) {
          const auto& h = (*batch)[i];
          if (i > 0 && h.autosequenceid() <= (*batch)[i - 1].autosequenceid()) ++bad_batches;
          // CommandWaitingPut stores the header and the queue entry in one transaction, so a queue
          // entry must never be visible without its header.
          auto current = store_->CommandGet(h.commandid());
          if (!current.ok() || !current->has_value()) ++bad_batches;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  std::vector<std::vector<uint64_t>> seqs(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        CommandHeader h;
        h.set_commandid("w" + std::to_string(w) + "-" + std::to_string(i));
        auto seq = store_->CommandWaitingPut(h);
        // A failed put is recorded as 0. Numbering starts at 1 and the set below must hold 50
        // distinct values, so a failure shows up there.
        seqs[w].push_back(seq.value_or(0));
      }
    });
  }
  for (auto& th : writers) th.join();
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad_batches.load(), 0);

  std::set<uint64_t> all;
  for (const auto& s : seqs) all.insert(s.begin(), s.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kWriters * kPerWriter));
  // Fifty distinct numbers running from 1 to 50 mean none was skipped or handed out twice across
  // the writers.
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(kWriters * kPerWriter));
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreConcurrencyTest, ::testing::ValuesIn(fakes::AllBackends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvex::store
