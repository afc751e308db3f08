/*
 * Tests the Merger reducer on its own by running it over a pre-filled, closed channel, then tests
 * MapReduce end to end. The end-to-end tests cover rejected mapper counts, the bound on maps in
 * flight, empty input, cancellation after a failure, and the two ways the caller's wait can end
 * before the reducer answers. HoldingReducer and EndingReducer control when the reducer's output
 * appears relative to the end of the run, so that the "partial" and "no partial" error messages
 * can each be checked.
 */
#include "agent/common/mapreduce/mapreduce.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing_util/in_flight.h"

namespace tolvex::mapreduce {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Maps each status to its message, with "" for OK, so that expected error lists can be written as
// plain strings.
std::vector<std::string> Messages(const std::vector<absl::Status>& errs) {
  std::vector<std::string> out;
  for (const absl::Status& s : errs) out.push_back(s.ok() ? "" : std::string(s.message()));
  return out;
}

MergedResult Ok(std::string body) { return MergedResult{std::move(body), absl::OkStatus()}; }
MergedResult Failed(std::string body, std::string err) {
  return MergedResult{std::move(body), absl::UnknownError(err)};
}

// ---------------------------------------------------------------------------------------------
// Merger

struct MergerCase {
  std::string name;
  Merger merger;
  std::vector<Item> items;
  std::string want_body;
  std::vector<std::string> want_errs;  // "" for a success
  std::string want_err;                // "" for none
  bool want_cancel;
  // The channel is filled and closed before Reduce runs, so what remains in it afterwards counts
  // the items the merger never received.
  size_t want_left;  // items still queued after the reducer stopped
};

TEST(MergerTest, StopsAndCancelsAsConfigured) {
  const Merger dflt = MakeDefaultMerger();
  // In the maxBufSz cases, with a limit of 3, "ab" brings the total to 2 and "cd" would make 4 >
  // 3, so "cd" is received but neither merged nor recorded, and "e" is left. With a limit of 4, 2
  // + 2 = 4 is accepted. On a stop at the first failure, the failing item's error is recorded but
  // its body is dropped.
  const std::vector<MergerCase> cases = {
      {"queue closed normally: all taken, no cancel",
       dflt,
       {Ok("a"), Ok("bc"), Ok("")},
       "abc",
       {"", "", ""},
       "",
       false,
       0},
      {"first failure stops, its body dropped, later items left",
       dflt,
       {Ok("a"), Failed("xx", "boom"), Ok("b")},
       "a",
       {"", "boom"},
       "",
       true,
       1},
      {"failures kept when not stopping on them",
       Merger(100, false, false),
       {Failed("x", "e1"), Ok("y"), Failed("", "e2")},
       "xy",
       {"e1", "", "e2"},
       "",
       false,
       0},
      {"first success stops",
       Merger(100, false, true),
       {Failed("", "e1"), Ok("win"), Ok("late")},
       "win",
       {"e1", ""},
       "",
       true,
       1},
      {"bodies up to maxBufSz exactly are accepted",
       Merger(4, true, false),
       {Ok("ab"), Ok("cd")},
       "abcd",
       {"", ""},
       "",
       false,
       0},
      {"maxBufSz reached: the item is not taken",
       Merger(3, true, false),
       {Ok("ab"), Ok("cd"), Ok("e")},
       "ab",
       {""},
       "merger maxBufSz reached",
       true,
       1},
      {"foreign item type",
       dflt,
       {Ok("a"), Item(7), Ok("b")},
       "a",
       {""},
       "unexpected type received from mapper: int",
       true,
       1},
      {"empty item",
       dflt,
       {Item()},
       "",
       {},
       "unexpected type received from mapper: <nil>",
       true,
       0},
  };
  for (const MergerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A capacity equal to the item count lets every TrySend succeed with no receiver; closing the
    // channel afterwards lets Receive end the merger's loop once the items are used up.
    base::Channel<Item> mapped(c.items.size());
    for (const Item& item : c.items) ASSERT_TRUE(mapped.TrySend(item));
    mapped.Close();
    bool cancelled = false;
    // A copy is made because each case is const and Reduce is not.
    Merger merger = c.merger;
    reduceOutput out = merger.Reduce(
        base::Context::Background(), [&] { cancelled = true; }, mapped);
    // This is Reduce's own status, separate from the per-item Errs; stops on the first failure or
    // first success return OK here.
    EXPECT_EQ(out.err.ok() ? "" : std::string(out.err.message()), c.want_err);
    // Even when Reduce stops with an error, the result holds a MergedResults with whatever was
    // accepted.
    const auto* results = std::any_cast<MergedResults>(&out.result);
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->Body, c.want_body);
    EXPECT_THAT(Messages(results->Errs), ElementsAreArray(c.want_errs));
    EXPECT_EQ(cancelled, c.want_cancel);
    EXPECT_EQ(mapped.Len(), c.want_left);
  }
}

TEST(MergerTest, DefaultSettings) {
  Merger m = MakeDefaultMerger();
  // 512 << 20 = 536870912 bytes.
  EXPECT_EQ(m.maxBufSz, 536870912);
  EXPECT_TRUE(m.stopOnFirstFailure);
  EXPECT_FALSE(m.stopOnFirstSuccess);
}

TEST(ItemTypeNameTest, NamesWithoutTheProjectNamespace) {
  EXPECT_EQ(ItemTypeName(Item(MergedResult{})), "mapreduce::MergedResult");
  // int64_t is an alias, so the demangled name is that of the type it stands for, long here.
  EXPECT_EQ(ItemTypeName(Item(int64_t{1})), "long");
  EXPECT_EQ(ItemTypeName(Item()), "<nil>");
}

TEST(InterfaceSliceTest, KeepsOrder) {
  std::vector<Item> items = InterfaceSlice(std::vector<int>{3, 1, 2});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::any_cast<int>(items[0]), 3);
  EXPECT_EQ(std::any_cast<int>(items[2]), 2);
  EXPECT_TRUE(InterfaceSlice(std::vector<int>{}).empty());
}

// ---------------------------------------------------------------------------------------------
// MapReduce

TEST(MapReduceTest, RejectsANonPositiveMapperCount) {
  // Both zero and a negative count are rejected before any context or thread is made, so map never
  // runs and the result is empty.
  for (int64_t n : {int64_t{0}, int64_t{-1}}) {
    std::atomic<int> calls{0};
    Merger merger = MakeDefaultMerger();
    reduceOutput out = MapReducer{n, base::Duration::zero()}.MapReduce(
        base::Context::Background(),
        [&](const base::ContextPtr&, const Item& item) {
          ++calls;
          return item;
        },
        merger, InterfaceSlice(std::vector<int>{1, 2}));
    EXPECT_EQ(out.err.message(), "maxMappers must be a positive integer");
    EXPECT_FALSE(out.result.has_value());
    EXPECT_EQ(calls, 0);
  }
}

using testing_util::InFlight;

TEST(MapReduceTest, MapsEveryItemWithAtMostMaxMappersInFlight) {
  InFlight flight(4);
  Merger merger = MakeDefaultMerger();
  std::vector<std::string> words = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  // Ten items with four mappers gives min(4, 10) = 4 mapper threads, so the peak can't pass 4.
  reduceOutput out = MapReducer{4, base::Duration::zero()}.MapReduce(
      base::Context::Background(),
      [&](const base::ContextPtr&, const Item& item) -> Item {
        flight.Enter();
        MergedResult r = Ok(std::any_cast<std::string>(item));
        flight.Leave();
        return r;
      },
      merger, InterfaceSlice(words));
  ASSERT_TRUE(out.err.ok()) << out.err;
  EXPECT_EQ(flight.peak(), 4);
  EXPECT_EQ(flight.now(), 0);  // every call ended before MapReduce returned
  const auto& results = std::any_cast<const MergedResults&>(out.result);
  // Mapped results arrive in any order, so the body is sorted before it is compared.
  std::string body = results.Body;
  std::sort(body.begin(), body.end());
  EXPECT_EQ(body, "abcdefghij");
  EXPECT_EQ(results.Errs.size(), 10u);
}

TEST(MapReduceTest, NoItemsGiveAnEmptyResult) {
  Merger merger = MakeDefaultMerger();
  // An empty item list gives zero mappers, so the outputs queue is closed at once and the merger
  // returns an empty MergedResults with OK.
  reduceOutput out = MapReducer{3, base::Duration::zero()}.MapReduce(
      base::Context::Background(), [](const base::ContextPtr&, const Item& i) { return i; }, merger,
      {});
  ASSERT_TRUE(out.err.ok());
  const auto& results = std::any_cast<const MergedResults&>(out.result);
  EXPECT_EQ(results.Body, "");
  EXPECT_TRUE(results.Errs.empty());
}

// The merger stops at the first failure and cancels: calls in flight see their context end and
// their results are dropped, no further items are handed out, and the caller still gets the
// reducer's output (the reducer's cancel does not end the caller's wait).
TEST(MapReduceTest, AFailureStopsTheRemainingWork) {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> other_reason{false};
  Merger merger = MakeDefaultMerger();
  reduceOutput out = MapReducer{2, base::Duration::zero()}.MapReduce(
      base::Context::Background(),
      [&](const base::ContextPtr& ctx, const Item& item) -> Item {
        ++started;
        MergedResult r;
        // Item 0 fails at once; every other item blocks until the mappers' context ends, which
        // only the merger's cancel after the failure brings about.
        if (std::any_cast<int>(item) == 0) {
          r = Failed("", "part 0 failed");
        } else {
          ctx->Wait();  // a long part that honours its context
          // No timeout is set, so the context can only end by cancellation; any other error code
          // would flag a wrong cause.
          if (ctx->Err().code() != absl::StatusCode::kCancelled) other_reason = true;
          r = Ok("late");
        }
        ++finished;
        return r;
      },
      merger, InterfaceSlice(std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The merger stopping on a failure still returns OK, and MapReduce hands that output back
  // unchanged, so err is OK even though a part failed.
  ASSERT_TRUE(out.err.ok()) << out.err;
  const auto& results = std::any_cast<const MergedResults&>(out.result);
  EXPECT_THAT(Messages(results.Errs), ElementsAre("part 0 failed"));
  EXPECT_EQ(results.Body, "");
  // Equal counts show that every map call returned before MapReduce did, since the run's threads
  // are joined before it returns.
  EXPECT_EQ(started.load(), finished.load());
  EXPECT_LE(started.load(), 3);  // item 0, the one in flight beside it, at most one handed out
  EXPECT_FALSE(other_reason);
}

// A reducer that takes nothing: it waits until a result is offered, then runs `trigger` (which
// ends the run) and holds its output back until the queue is closed, which only the caller
// does once it has decided. So the caller finds no output when the run ends.
class HoldingReducer final : public Reducer {
 public:
  explicit HoldingReducer(std::function<void()> trigger) : trigger_(std::move(trigger)) {}
  reduceOutput Reduce(const base::ContextPtr&, const CancelFunc&,
                      base::Channel<Item>& mapped) override {
    // Returns once something is offered on the channel without taking it, so the mapper stays
    // blocked on its hand-over.
    base::WaitAny(base::Clock::Real(), {&mapped});
    trigger_();
    while (!mapped.IsClosed()) std::this_thread::yield();
    return {Item(std::string("late")), absl::UnknownError("late")};
  }

 private:
  std::function<void()> trigger_;
};

TEST(MapReduceTest, RunContextEndingFirstGivesNoPartialData) {
  base::ContextPtr run = base::Context::WithCancel(base::Context::Background());
  HoldingReducer reducer([&] { run->Cancel(); });
  // The trigger cancels the caller's own context. The wait loop checks that context first, so it
  // ends with ctx->Err(), and finding the mailbox empty it reports kCancelled with "no partial
  // reduction data: context canceled".
  reduceOutput out = MapReducer{1, base::Duration::zero()}.MapReduce(
      run, [](const base::ContextPtr&, const Item& i) { return i; }, reducer,
      InterfaceSlice(std::vector<int>{1, 2, 3}));
  EXPECT_EQ(out.err.message(), "no partial reduction data: context canceled");
  EXPECT_EQ(out.err.code(), absl::StatusCode::kCancelled);
  EXPECT_FALSE(out.result.has_value());
}

TEST(MapReduceTest, TheRunsOwnTimeLimitEndsTheWait) {
  base::FakeClock clock;
  base::ContextPtr run = base::Context::Background(clock);
  HoldingReducer reducer([&] { clock.Advance(std::chrono::seconds(5)); });
  // The trigger advances the fake clock by exactly the 5 s timeout, so MonoNow reaches the
  // deadline; the >= check ends the wait with DeadlineExceeded while the mailbox is still empty.
  reduceOutput out = MapReducer{2, std::chrono::seconds(5)}.MapReduce(
      run, [](const base::ContextPtr&, const Item& i) { return i; }, reducer,
      InterfaceSlice(std::vector<int>{1, 2, 3}));
  EXPECT_EQ(out.err.message(), "no partial reduction data: context deadline exceeded");
  EXPECT_EQ(out.err.code(), absl::StatusCode::kDeadlineExceeded);
  // The timeout applies only to the derived mappers' context; the caller's context stays live.
  EXPECT_FALSE(run->Done());
}

// A reducer that drains the queue and gives up with an error.
class EndingReducer final : public Reducer {
 public:
  reduceOutput Reduce(const base::ContextPtr&, const CancelFunc&,
                      base::Channel<Item>& mapped) override {
    // Drains the queue until it is closed, then returns both a result and an error, so a partial
    // output can be told apart.
    while (mapped.Receive()) {
    }
    return {Item(std::string("sum")), absl::UnknownError("reducer gave up")};
  }
};

TEST(MapReduceTest, ARunContextEndedBeforeTheStartGivesNoWorkAndNoResult) {
  base::ContextPtr run = base::Context::WithCancel(base::Context::Background());
  run->Cancel();
  std::atomic<int> calls{0};
  EndingReducer reducer;
  // The run context is already cancelled, so the feeder and every mapper see the mappers' context
  // as done and stop before calling map. The last mapper closes the outputs queue, which lets the
  // reducer finish, but the caller sees its context done on the first check, so the output may or
  // may not be in the mailbox.
  reduceOutput out = MapReducer{4, base::Duration::zero()}.MapReduce(
      run,
      [&](const base::ContextPtr&, const Item& i) {
        ++calls;
        return i;
      },
      reducer, InterfaceSlice(std::vector<int>{1, 2, 3}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out.err.code(), absl::StatusCode::kCancelled);
  // The reducer may or may not have handed in its output when the caller looked.
  if (out.result.has_value()) {
    // The partial message is the reducer's error text, then ", partial reduction data: ", then the
    // reason the wait ended.
    EXPECT_EQ(std::any_cast<std::string>(out.result), "sum");
    EXPECT_EQ(out.err.message(), "reducer gave up, partial reduction data: context canceled");
  } else {
    EXPECT_EQ(out.err.message(), "no partial reduction data: context canceled");
  }
}

}  // namespace
}  // namespace tolvex::mapreduce
