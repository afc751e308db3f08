/*
 * Exercises the command scheduler against fake dependencies: each test queues commands in the fake
 * store, drives assignment passes by calling assignJobs directly or by running the Run loop on a
 * thread, then runs, drops or counts the jobs held by the fake job queue. Results are read back
 * from the stored headers, the waiting queue, the state cache, the wake-up counter and the
 * captured log. A new scheduler on the same deps stands for a restart: its caches are empty while
 * the store keeps what earlier schedulers wrote. The concurrency tests swap the fake queue for a
 * real dispatcher pool or run workers and the poll handler on separate threads.
 */
#include "plugins/tolvex/cmdscheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <stdexcept>
#include <thread>

#include "plugins/tolvex/dispatcher/dispatcher.h"
#include "plugins/tolvex/handlers.h"
#include "plugins/tolvex/intake_test_util.h"
#include "testing_util/log_capture.h"

namespace tolvex::plugin {
namespace {

using store::CommandHeader;
using store::CommandState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace tolvex::plugin::fakes;  // NOLINT: the fakes

// Builds distinct command ids; several tests match log lines that embed the id (for example
// "deduped command zrid1.cmd.1"), so the form must stay in step with those expectations.
std::string Id(int i) { return "zrid1.cmd." + std::to_string(i); }

// Records the commands handed to execution (each run counts a start of the command, as
// starting its script does) and answers with fixed outcomes.
class Execution {
 public:
  // Keeps a reference to the caller's shared_ptr, not a copy, so reassigning the fixture's deps_
  // (as the table test does) sends later store updates to the new deps.
  explicit Execution(std::shared_ptr<FakeDeps>& deps) : deps_(deps) {}

  // Every callback captures this, so the Execution must outlive each scheduler given the returned
  // CommandExecution.
  CommandExecution fn() {
    CommandExecution execution;
    // Counts the start in the store before anything else, so a hook that throws afterwards still
    // leaves one more stored run, which the run-limit tests depend on.
    execution.run = [this](CancelRegistry&, const CommandHeader& header) {
      EXPECT_TRUE(deps_->store
                      ->UpdateHeader(header.commandid(),
                                     [](CommandHeader& h) {
                                       // Worked example: after four throwing starts the stored
                                       // count is 4, which exceeds kMaxRuns (3), so the fifth
                                       // scheduler fails the command instead of starting it.
                                       h.set_countruns(h.countruns() + 1);
                                       return absl::OkStatus();
                                     })
                      .ok());
      std::lock_guard<std::mutex> lock(mu_);
      ran_.push_back(header);
      // The header is recorded before the hook, so a throwing hook still shows in Ran(); the hook
      // runs with mu_ held, so it must not call Ran, Failed or Resent.
      if (onRun) onRun(header);
      return outcome;
    };
    // Records "id: reason" as one string so tests can match the scheduler's exact failure text.
    execution.failUnfinished = [this](const CommandHeader& header, const std::string& reason) {
      std::lock_guard<std::mutex> lock(mu_);
      failed_.push_back(header.commandid() + ": " + reason);
      return failOutcome;
    };
    // Answers with resendOutcome but forces the state to the header's stored state, so a resent
    // FAILED or CANCELED command keeps that state in the table test.
    execution.resendFinalReport = [this](const CommandHeader& header) {
      std::lock_guard<std::mutex> lock(mu_);
      resent_.push_back(header.commandid());
      ExecutionOutcome resent = resendOutcome;
      resent.state = header.commandstate();
      return resent;
    };
    return execution;
  }
  // Each accessor returns a copy taken under the lock, so tests may read while worker threads
  // still append.
  std::vector<CommandHeader> Ran() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ran_;
  }
  std::vector<std::string> Failed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }
  std::vector<std::string> Resent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return resent_;
  }

  // Fixed answers; tests overwrite them between passes to change what later runs, failures and
  // resends report.
  ExecutionOutcome outcome{CommandState::SUCCEEDED, absl::OkStatus()};
  ExecutionOutcome failOutcome{CommandState::FAILED, absl::OkStatus()};
  ExecutionOutcome resendOutcome{CommandState::SUCCEEDED, absl::OkStatus(), true};
  // Optional hook run inside each start after it is counted; tests use it to throw as a killed
  // plugin would, to store a final state, to make the store fail, or to call the poll handler
  // mid-run.
  std::function<void(const CommandHeader&)> onRun;

 private:
  // Reference to the fixture's pointer; see the constructor.
  std::shared_ptr<FakeDeps>& deps_;
  mutable std::mutex mu_;
  std::vector<CommandHeader> ran_;
  std::vector<std::string> failed_;
  std::vector<std::string> resent_;
};

class CmdSchedulerTest : public ::testing::Test {
 protected:
  // Discards jobs still held by the fake queue without running them, so no held job runs after the
  // fixture's objects are gone.
  void TearDown() override { deps_->jobs.Drop(); }

  // Queues a command the way the submit handler does, then gives its header `state` and
  // `countRuns` as a restart may find them.
  void Queue(const std::string& id, CommandState state = CommandState::WAITING, int countRuns = 0) {
    // A fresh header with ACK delivery, as an acknowledged command has when the submit handler
    // queues it.
    CommandHeader h;
    h.set_commandid(id);
    h.set_deliverystate(store::DeliveryState::ACK);
    ASSERT_TRUE(deps_->store->CommandWaitingPut(h).ok());
    // The stored header is only rewritten when the test needs a state or run count other than what
    // the put left.
    if (state != CommandState::WAITING || countRuns != 0) {
      ASSERT_TRUE(deps_->store
                      ->UpdateHeader(id,
                                     [&](CommandHeader& s) {
                                       // Applied after the put, so the put cannot replace the
                                       // forced state and run count.
                                       s.set_commandstate(state);
                                       s.set_countruns(countRuns);
                                       return absl::OkStatus();
                                     })
                      .ok());
    }
  }

  // What the execution stores with its report.
  void StoreSucceeded(const std::string& id) {
    // Writes only the state, leaving the run count that the execution's start already stored.
    ASSERT_TRUE(deps_->store
                    ->UpdateHeader(id,
                                   [](CommandHeader& h) {
                                     h.set_commandstate(CommandState::SUCCEEDED);
                                     return absl::OkStatus();
                                   })
                    .ok());
  }

  // Declaration order is initialisation order: deps_ must exist before execution_ binds a
  // reference to it, and execution_ before scheduler_ takes its callbacks.
  std::shared_ptr<FakeDeps> deps_ = std::make_shared<FakeDeps>();
  Execution execution_{deps_};
  std::shared_ptr<CmdSchedulerJob> scheduler_ = newCmdScheduler(deps_, execution_.fn());
};

// newCmdScheduler leaves one signal pending, so Run makes a pass on the empty queue without any
// SignalWork call; closing the stop signal then ends the loop.
TEST_F(CmdSchedulerTest, FirstPassAtStartWithAnEmptyQueue) {
  testing_util::LogCapture log;
  EXPECT_EQ(scheduler_->wakeUpsGiven(), 1u) << "made with one wake-up pending";
  std::thread loop([&] { scheduler_->Run(); });
  // Waiting for the pass's last message before closing keeps the stop from racing the first pass.
  ASSERT_TRUE(log.Await("command state size is 0"));
  deps_->stopping_->Close();
  loop.join();
  auto messages = log.Messages();
  EXPECT_THAT(messages,
              ::testing::IsSupersetOf({"received signal for checking work", "checking work",
                                       "count of waiting headers size 0", "command state size is 0",
                                       "stopping cmd scheduler"}));
  EXPECT_EQ(deps_->jobs.Submitted(), 0u);
}

// Seven commands against the default batch size of five: the remaining two must wait for the
// wake-up given when the first batch is all done.
TEST_F(CmdSchedulerTest, SevenCommandsAreServedBatchByBatch) {
  for (int i = 1; i <= 7; ++i) Queue(Id(i));
  // One pass reads kDefaultBatchSize (5) entries, so five jobs are submitted and five commands sit
  // in the state cache.
  scheduler_->assignJobs();
  EXPECT_EQ(deps_->jobs.Submitted(), 5u);
  EXPECT_EQ(scheduler_->stateCacheSize(), 5u);

  const uint64_t wakeUps = scheduler_->wakeUpsGiven();
  // Each finished command leaves the state cache (5 → 4 → … → 1) without waking the scheduler,
  // because others are still handed out.
  for (int done = 1; done <= 4; ++done) {
    ASSERT_TRUE(deps_->jobs.RunNext());
    EXPECT_EQ(scheduler_->stateCacheSize(), static_cast<size_t>(5 - done));
    EXPECT_EQ(scheduler_->wakeUpsGiven(), wakeUps) << "no wake-up while commands are handed out";
  }
  // The fifth completion empties the state cache, which gives exactly one wake-up; entries 6 and 7
  // are still queued for the next pass.
  ASSERT_TRUE(deps_->jobs.RunNext());
  EXPECT_EQ(scheduler_->stateCacheSize(), 0u);
  EXPECT_EQ(scheduler_->wakeUpsGiven(), wakeUps + 1)
      << "the emptied state cache wakes the scheduler";
  EXPECT_THAT(deps_->Queue(), ElementsAre(Id(6), Id(7)));

  // The second pass takes the two remaining entries, bringing the submitted total to seven.
  scheduler_->assignJobs();
  EXPECT_EQ(deps_->jobs.Submitted(), 7u);
  deps_->jobs.RunAll();
  EXPECT_THAT(deps_->Queue(), IsEmpty());
  std::vector<std::string> ran;
  for (const auto& h : execution_.Ran()) ran.push_back(h.commandid());
  EXPECT_THAT(ran, ElementsAre(Id(1), Id(2), Id(3), Id(4), Id(5), Id(6), Id(7)));
  // Each command ends SUCCEEDED with one counted start, so no command was run twice across the two
  // batches.
  for (int i = 1; i <= 7; ++i) {
    CommandHeader h = deps_->Stored(Id(i));
    EXPECT_EQ(h.commandstate(), CommandState::SUCCEEDED);
    EXPECT_EQ(h.countruns(), 1);
  }
  // Execution saw the command marked in progress.
  EXPECT_EQ(execution_.Ran()[0].commandstate(), CommandState::IN_PROGRESS);
}

// A command whose stored state is already final and whose queue entry vanished before the worker
// ran: the worker has nothing to do, hands the command back, and being the last one out it wakes
// the scheduler for the next batch.
TEST_F(CmdSchedulerTest, AHandedOutCommandFoundDoneMeanwhileLetsTheNextBatchIn) {
  Queue(Id(1), CommandState::SUCCEEDED);
  scheduler_->assignJobs();
  ASSERT_EQ(scheduler_->stateCacheSize(), 1u);
  // The pass read the entry just before a worker that had ended the command removed it.
  ASSERT_TRUE(deps_->store->CommandWaitingDelete(1).ok());
  Queue(Id(2));
  const uint64_t wakeUps = scheduler_->wakeUpsGiven();
  ASSERT_TRUE(deps_->jobs.RunNext());
  EXPECT_THAT(execution_.Resent(), IsEmpty()) << "nothing is left to do for it";
  EXPECT_EQ(scheduler_->stateCacheSize(), 0u);
  EXPECT_EQ(scheduler_->wakeUpsGiven(), wakeUps + 1)
      << "the last command handed out wakes the scheduler for the next batch";
}

// Twelve queued with a batch size of 10: one pass submits exactly 10 and leaves 2 queued.
TEST_F(CmdSchedulerTest, BatchSizeBoundsOnePass) {
  for (int i = 1; i <= 12; ++i) Queue(Id(i));
  scheduler_->setBatchSize(10);
  scheduler_->assignJobs();
  EXPECT_EQ(deps_->jobs.Submitted(), 10u);
}

// Two puts of the same id give two queue entries (seq 1 and 2); the stored header keeps the later
// sequence number, 2.
TEST_F(CmdSchedulerTest, HandedOutCommandIsDedupedAndItsStrayEntryRemoved) {
  // Two queue entries for one command: the header holds the second sequence number.
  CommandHeader h;
  h.set_commandid(Id(1));
  ASSERT_EQ(*deps_->store->CommandWaitingPut(h), 1u);
  ASSERT_EQ(*deps_->store->CommandWaitingPut(h), 2u);

  testing_util::LogCapture log;
  scheduler_->assignJobs();  // entry 1 hands out the header (seq 2); entry 2 is its own
  // The first pass hands the command out once through entry 1 and dedupes entry 2 without removing
  // it, since entry 2 is the header's own entry.
  EXPECT_EQ(deps_->jobs.Submitted(), 1u);
  EXPECT_THAT(log.Containing("deduped command zrid1.cmd.1"), SizeIs(1));
  EXPECT_THAT(log.Containing("duplicate entry found"), IsEmpty());
  // Both entries are still queued after the first pass; the stray entry is only removed when a
  // later pass meets it while the command is handed out.
  EXPECT_THAT(deps_->Queue(), ElementsAre(Id(1), Id(1)));

  // On the second pass entry 1 is recognised as a stray duplicate of the handed-out command (seq
  // 2) and deleted, and nothing new is submitted.
  scheduler_->assignJobs();
  EXPECT_EQ(deps_->jobs.Submitted(), 1u);
  EXPECT_THAT(log.Messages(), ::testing::IsSupersetOf({"duplicate entry found, removing it",
                                                       "existingHeader id:zrid1.cmd.1, seq:2",
                                                       "removing id:zrid1.cmd.1, seq:1"}));
  auto left = deps_->store->CommandWaitingGetBatch(10);
  ASSERT_TRUE(left.ok());
  ASSERT_THAT(*left, SizeIs(1));
  EXPECT_EQ((*left)[0].autosequenceid(), 2) << "the handed-out command's own entry stays";
}

// One case per stored state and run count, each on a fresh store and scheduler, checking which of
// the three execution callbacks the single worker job calls.
TEST_F(CmdSchedulerTest, SchedulingTestByStoredState) {
  enum Work { kRun, kResend, kFail };
  struct Case {
    CommandState state;
    int countRuns;
    Work work;
    CommandState stored;  // once the worker is done
  };
  // The run-count boundary shows in the rows: IN_PROGRESS with 3 runs is started again (3 ≤
  // kMaxRuns), while WAITING with 4 or IN_PROGRESS with 9 is failed (more than 3).
  const Case cases[] = {
      {CommandState::WAITING, 0, kRun, CommandState::SUCCEEDED},
      {CommandState::IN_PROGRESS, 3, kRun, CommandState::SUCCEEDED},
      {CommandState::REBOOT_PENDING, 0, kRun, CommandState::SUCCEEDED},
      {CommandState::ACCEPTED, 0, kRun, CommandState::SUCCEEDED},
      // A stored final state is never run again; its report may not have arrived.
      {CommandState::SUCCEEDED, 1, kResend, CommandState::SUCCEEDED},
      {CommandState::FAILED, 1, kResend, CommandState::FAILED},
      {CommandState::TIMED_OUT, 1, kResend, CommandState::TIMED_OUT},
      {CommandState::CANCELED, 9, kResend, CommandState::CANCELED},
      {CommandState::WAITING, 4, kFail, CommandState::FAILED},
      {CommandState::IN_PROGRESS, 9, kFail, CommandState::FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cmdproto::CommandStateName(c.state) + " runs " + std::to_string(c.countRuns));
    auto deps = std::make_shared<FakeDeps>();
    // Reassigning deps_ points Queue and each Execution (through its reference) at this case's
    // store; the scheduler is made after the command is queued.
    deps_ = deps;
    Execution execution{deps_};
    Queue(Id(1), c.state, c.countRuns);
    auto scheduler = newCmdScheduler(deps, execution.fn());
    scheduler->assignJobs();
    EXPECT_EQ(deps->jobs.Submitted(), 1u);
    EXPECT_EQ(scheduler->stateCacheSize(), 1u);
    ASSERT_TRUE(deps->jobs.RunNext());
    // Run cases end with the default SUCCEEDED outcome, resend cases keep their stored final
    // state, and fail cases end with failOutcome's FAILED.
    EXPECT_EQ(deps->Stored(Id(1)).commandstate(), c.stored);
    EXPECT_THAT(deps->Queue(), IsEmpty());
    EXPECT_EQ(scheduler->stateCacheSize(), 0u);
    EXPECT_EQ(execution.Ran().size(), c.work == kRun ? 1u : 0u);
    EXPECT_EQ(execution.Resent().size(), c.work == kResend ? 1u : 0u);
    EXPECT_EQ(execution.Failed().size(), c.work == kFail ? 1u : 0u);
  }
}

TEST_F(CmdSchedulerTest, CommandIsStartedAtMostFourTimesAcrossRestartsAndTheServiceIsTold) {
  Queue(Id(1));
  // Each run dies half-way (the plugin stops); each restart has fresh caches.
  execution_.onRun = [](const CommandHeader&) { throw std::runtime_error("plugin killed"); };
  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // A new scheduler per start is a restart: empty state and cancel caches, the same store.
    auto restarted = newCmdScheduler(deps_, execution_.fn());
    restarted->assignJobs();
    ASSERT_TRUE(deps_->jobs.RunNext());
    CommandHeader h = deps_->Stored(Id(1));
    EXPECT_EQ(h.countruns(), start);
    // The command stays IN_PROGRESS because the scheduler stored that mark before the throwing run
    // and nothing stored a final state.
    EXPECT_EQ(h.commandstate(), CommandState::IN_PROGRESS);
  }
  testing_util::LogCapture log;
  // With four counted starts (> kMaxRuns), the fifth scheduler fails and reports the command
  // instead of starting it.
  auto fifth = newCmdScheduler(deps_, execution_.fn());
  fifth->assignJobs();
  ASSERT_TRUE(deps_->jobs.RunNext());
  EXPECT_THAT(execution_.Ran(), SizeIs(4)) << "never started a fifth time";
  EXPECT_THAT(execution_.Failed(),
              ElementsAre(Id(1) + ": command was started 4 times without finishing"));
  EXPECT_EQ(deps_->Stored(Id(1)).commandstate(), CommandState::FAILED);
  EXPECT_THAT(deps_->Queue(), IsEmpty());
  EXPECT_THAT(log.Containing("marking command: zrid1.cmd.1, state: FAILED as done"), SizeIs(1));
}

// Taking a command without starting its script counts a take but no start, so ten restarts of this
// kind still leave the run limit untouched.
TEST_F(CmdSchedulerTest, RestartsBeforeTheScriptStartsDoNotUseUpTheRunLimit) {
  Queue(Id(1));
  // Each restart takes the command and ends before its script starts (no start is counted).
  for (int take = 1; take <= 10; ++take) {
    // NoExecution is enough here because every job is dropped before it runs.
    auto restarted = newCmdScheduler(deps_, NoExecution());
    restarted->assignJobs();
    deps_->jobs.Drop();
    restarted->assignJobs();  // deduped: still handed out
  }
  // Taking a command marks it IN_PROGRESS; the jobs above were dropped before they ran.
  EXPECT_EQ(deps_->Stored(Id(1)).countruns(), 0);
  auto last = newCmdScheduler(deps_, execution_.fn());
  last->assignJobs();
  ASSERT_TRUE(deps_->jobs.RunNext());
  EXPECT_THAT(execution_.Ran(), SizeIs(1));
  EXPECT_EQ(deps_->Stored(Id(1)).commandstate(), CommandState::SUCCEEDED);
}

TEST_F(CmdSchedulerTest, CommandTakenTooOftenWithoutStartingIsFailedAndReported) {
  Queue(Id(1));
  // Every take ends the worker before the script starts (a fetch that ends the agent).
  execution_.onRun = [](const CommandHeader&) { throw std::runtime_error("plugin killed"); };
  // The copy keeps execution_'s failUnfinished, so the failure report still lands in
  // execution_.Failed().
  CommandExecution noStart = execution_.fn();
  // The replaced run throws without counting a start, so the stored run count stays 0 and only the
  // take count grows.
  noStart.run = [](CancelRegistry&, const CommandHeader&) -> ExecutionOutcome {
    throw std::runtime_error("plugin killed during the fetch");
  };
  for (int take = 1; take <= kMaxPicks; ++take) {
    auto restarted = newCmdScheduler(deps_, noStart);
    restarted->assignJobs();
    ASSERT_TRUE(deps_->jobs.RunNext());
  }
  // After exactly kMaxPicks takes nothing is failed: the bound is "more often than", so the 51st
  // take is the one that fails it.
  EXPECT_THAT(execution_.Failed(), IsEmpty());
  auto last = newCmdScheduler(deps_, noStart);
  last->assignJobs();
  ASSERT_TRUE(deps_->jobs.RunNext());
  EXPECT_THAT(execution_.Failed(),
              ElementsAre(Id(1) + ": command was taken 50 times without its script starting"));
  EXPECT_EQ(deps_->Stored(Id(1)).commandstate(), CommandState::FAILED);
  EXPECT_THAT(deps_->Queue(), IsEmpty());
}

// In dev mode the first pass submits one simulated job that never calls run; the command stays
// WAITING, queued and in the state cache, so both later passes dedupe it.
TEST_F(CmdSchedulerTest, DevModeSimulatesOnceAndThenDedupes) {
  deps_->flags_.dev = true;
  Queue(Id(1));
  testing_util::LogCapture log;
  scheduler_->assignJobs();
  deps_->jobs.RunAll();
  scheduler_->assignJobs();
  scheduler_->assignJobs();
  EXPECT_THAT(log.Containing("simulating executing command id:zrid1.cmd.1, seq:1"), SizeIs(1));
  EXPECT_THAT(log.Containing("deduped command zrid1.cmd.1"), SizeIs(2));
  EXPECT_EQ(deps_->jobs.Submitted(), 1u);
  EXPECT_THAT(execution_.Ran(), IsEmpty());
  EXPECT_EQ(deps_->Stored(Id(1)).commandstate(), CommandState::WAITING);
  EXPECT_THAT(deps_->Queue(), ElementsAre(Id(1)));
  EXPECT_EQ(scheduler_->stateCacheSize(), 1u);
}

TEST_F(CmdSchedulerTest, UnreportedResultIsStillRecordedAndDone) {
  // A report that could not be sent does not keep a stored final state from being made done.
  execution_.outcome = {CommandState::TIMED_OUT, absl::UnavailableError("service down")};
  Queue(Id(1));
  testing_util::LogCapture log;
  scheduler_->assignJobs();
  deps_->jobs.RunAll();
  // The failed report is logged, yet the state is stored, the entry leaves the queue and the state
  // cache empties.
  EXPECT_THAT(log.Containing("failed to update command execution status"), SizeIs(1));
  EXPECT_EQ(deps_->Stored(Id(1)).commandstate(), CommandState::TIMED_OUT);
  EXPECT_THAT(deps_->Queue(), IsEmpty());
  EXPECT_EQ(scheduler_->stateCacheSize(), 0u);
}

// The execution the scheduler is given registers the run's cancel in the scheduler's own cancel
// cache, where the cancel handler finds it; a FAILED outcome whose report failed still ends
// the command.
TEST_F(CmdSchedulerTest, GivenExecutionCancelsThroughTheSchedulerAndEndsFailed) {
  // Declared before the call so the execution's lambda can compare the registry it is given with
  // the scheduler; it is assigned before any job runs.
  std::shared_ptr<CmdSchedulerJob> scheduler;
  std::vector<std::string> ran;
  int cancels = 0;
  scheduler = newCmdScheduler(
      deps_,
      StartingExecution(*deps_->store, [&](CancelRegistry& registry, const CommandHeader& header) {
        EXPECT_EQ(&registry, static_cast<CancelRegistry*>(scheduler.get()));
        ran.push_back(header.commandid());
        // The cancel is put and never taken by the run, so it is still in the scheduler's cancel
        // cache after the command is done.
        registry.putCancel(header.commandid(), [&cancels] { ++cancels; });
        return ExecutionOutcome{
            CommandState::FAILED,
            absl::UnavailableError("report of " + header.commandid() + " lost")};
      }));
  Queue(Id(1));
  testing_util::LogCapture log;
  scheduler->assignJobs();
  deps_->jobs.RunAll();
  EXPECT_THAT(ran, ElementsAre(Id(1)));
  EXPECT_THAT(execution_.Ran(), IsEmpty()) << "only the execution given to this scheduler runs";
  EXPECT_THAT(log.Containing("failed to update command execution status"), SizeIs(1));
  EXPECT_EQ(deps_->Stored(Id(1)).commandstate(), CommandState::FAILED);
  EXPECT_THAT(deps_->Queue(), IsEmpty());
  EXPECT_EQ(scheduler->stateCacheSize(), 0u);
  // The cancel handler's path: take the cancel by command id from the scheduler and call it.
  std::function<void()> cancel = scheduler->takeCancel(Id(1));
  ASSERT_TRUE(cancel);
  cancel();
  EXPECT_EQ(cancels, 1);
}

TEST_F(CmdSchedulerTest, InProgressMarkThatCannotBeStoredRunsNothingUntilTheStoreIsBack) {
  Queue(Id(1));
  scheduler_->assignJobs();
  testing_util::LogCapture log;
  // Writes fail after the command is handed out, so the worker's IN_PROGRESS mark cannot be
  // stored.
  deps_->store->FailWrites(absl::ResourceExhaustedError("database or disk is full"));
  const uint64_t wakeUps = scheduler_->wakeUpsGiven();
  deps_->jobs.RunAll();
  EXPECT_THAT(log.Containing("failed to mark command as IN_PROGRESS"), SizeIs(1));
  EXPECT_THAT(execution_.Ran(), IsEmpty());
  // The command is handed back rather than run, so the queue entry stays and a later pass can take
  // it again.
  EXPECT_EQ(scheduler_->stateCacheSize(), 0u) << "no longer handed out: taken again later";
  EXPECT_EQ(scheduler_->wakeUpsGiven(), wakeUps) << "retried on the loop's tick, not at once";
  EXPECT_THAT(deps_->Queue(), ElementsAre(Id(1)));

  // With writes working again, one more pass takes the still-queued command and runs it to
  // SUCCEEDED.
  deps_->store->FailWrites(absl::OkStatus());
  scheduler_->assignJobs();
  deps_->jobs.RunAll();
  EXPECT_THAT(execution_.Ran(), SizeIs(1));
  EXPECT_EQ(deps_->Stored(Id(1)).commandstate(), CommandState::SUCCEEDED);
  EXPECT_THAT(deps_->Queue(), IsEmpty());
}

TEST_F(CmdSchedulerTest, StoreRefusalIsRetriedWithoutAnyOtherSignal) {
  Queue(Id(1));
  deps_->store->FailWrites(absl::ResourceExhaustedError("database or disk is full"));
  // A worker that runs each job on the submitting thread, so the loop's own pass reaches the
  // failed IN_PROGRESS mark.
  deps_->submit = [](dispatcher::Job job) {
    job.Run();  // a worker that runs at once
    return absl::OkStatus();
  };
  testing_util::LogCapture log;
  std::thread loop([&] { scheduler_->Run(); });
  ASSERT_TRUE(log.Await("failed to mark command as IN_PROGRESS"));
  deps_->store->FailWrites(absl::OkStatus());
  // The loop's retry comes on the clock, not on a signal.
  bool ran = false;
  // Each step moves the fake clock one kStoreRetryInterval and sleeps so the loop thread can
  // notice; 3000 steps of 2 ms bound the wait near six seconds.
  for (int i = 0; i < 3000 && !ran; ++i) {
    deps_->fakeClock.Advance(kStoreRetryInterval);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ran = !execution_.Ran().empty();
  }
  ASSERT_TRUE(ran);
  deps_->stopping_->Close();
  loop.join();
  // The retry pass logs its own message, showing it came from the tick after a store failure and
  // not from a signal.
  EXPECT_THAT(log.Containing("checking work again after a store failure"),
              ::testing::Not(IsEmpty()));
  EXPECT_EQ(deps_->Stored(Id(1)).commandstate(), CommandState::SUCCEEDED);
}

TEST_F(CmdSchedulerTest, FinalStateThatCannotBeStoredKeepsTheCommandForTheNextStart) {
  Queue(Id(1));
  // The execution could not store the final state (it reported nothing).
  execution_.outcome.stored = false;
  execution_.onRun = [this](const CommandHeader&) {
    deps_->store->FailWrites(absl::UnavailableError("database is locked"));
  };
  testing_util::LogCapture log;
  scheduler_->assignJobs();
  deps_->jobs.RunAll();
  EXPECT_THAT(
      log.Messages(),
      ::testing::IsSupersetOf({"failed to mark command as SUCCEEDED",
                               "failed to save command: zrid1.cmd.1, execution state: SUCCEEDED"}));
  // The queue entry is not deleted, and the command stays handed out so this scheduler instance
  // never runs it again.
  EXPECT_THAT(log.Containing("failed to clear waiting command"), IsEmpty());
  EXPECT_EQ(scheduler_->stateCacheSize(), 1u) << "never run twice by one process";
  deps_->store->FailWrites(absl::OkStatus());
  scheduler_->assignJobs();
  // With the store back, a pass still dedupes the handed-out command: no job is held.
  EXPECT_EQ(deps_->jobs.Held(), 0u);

  // After a restart the queue entry brings it back.
  execution_.onRun = nullptr;
  EXPECT_THAT(deps_->Queue(), ElementsAre(Id(1)));
  auto restarted = newCmdScheduler(deps_, execution_.fn());
  restarted->assignJobs();
  deps_->jobs.RunAll();
  CommandHeader h = deps_->Stored(Id(1));
  EXPECT_EQ(h.commandstate(), CommandState::SUCCEEDED);
  // Two counted starts: the first run's count was stored before writes failed, and the restart
  // adds one.
  EXPECT_EQ(h.countruns(), 2);
  EXPECT_THAT(deps_->Queue(), IsEmpty());
}

// When the outcome says the execution stored the final state itself, the scheduler only makes the
// command done.
TEST_F(CmdSchedulerTest, FinalStateStoredByTheExecutionIsOnlyMadeDone) {
  Queue(Id(1));
  execution_.outcome.stored = true;
  execution_.onRun = [this](const CommandHeader& h) { StoreSucceeded(h.commandid()); };
  scheduler_->assignJobs();
  deps_->jobs.RunAll();
  EXPECT_EQ(deps_->Stored(Id(1)).commandstate(), CommandState::SUCCEEDED);
  EXPECT_THAT(deps_->Queue(), IsEmpty());
  EXPECT_EQ(scheduler_->stateCacheSize(), 0u);
}

TEST_F(CmdSchedulerTest, UndeliveredFinalReportIsSentAgainButTheCommandNeverRunsAgain) {
  Queue(Id(1));
  // The final state is stored; its report found no service, and may later.
  execution_.outcome = {CommandState::SUCCEEDED, absl::UnavailableError("no answer"), true, false,
                        true};
  execution_.onRun = [this](const CommandHeader& h) { StoreSucceeded(h.commandid()); };
  testing_util::LogCapture log;
  scheduler_->assignJobs();
  deps_->jobs.RunAll();
  // The stored final state stops any new run, but the undelivered report keeps the entry queued,
  // while the command leaves the state cache.
  EXPECT_THAT(log.Containing("final report of command zrid1.cmd.1 not delivered"), SizeIs(1));
  EXPECT_THAT(deps_->Queue(), ElementsAre(Id(1)));
  EXPECT_EQ(scheduler_->stateCacheSize(), 0u);

  // Still no service on the next pass: the report stays pending.
  execution_.resendOutcome = {CommandState::SUCCEEDED, absl::UnavailableError("no answer"), true,
                              false, true};
  // Each later pass resends the report instead of running the command; the entry stays until a
  // resend succeeds.
  scheduler_->assignJobs();
  deps_->jobs.RunAll();
  EXPECT_THAT(deps_->Queue(), ElementsAre(Id(1)));
  // The service is back.
  execution_.resendOutcome = {CommandState::SUCCEEDED, absl::OkStatus(), true};
  scheduler_->assignJobs();
  deps_->jobs.RunAll();
  EXPECT_THAT(deps_->Queue(), IsEmpty());
  EXPECT_THAT(execution_.Ran(), SizeIs(1));
  // One run and two resends in total: the run limit never came into play for a finished command.
  EXPECT_THAT(execution_.Resent(), ElementsAre(Id(1), Id(1)));
}

TEST_F(CmdSchedulerTest, UndeletableFinishedEntryIsRetriedLaterNotAtOnce) {
  // SUCCEEDED with one run makes the worker resend the report and then delete the entry, which
  // fails under locked writes.
  Queue(Id(1), CommandState::SUCCEEDED, 1);
  scheduler_->assignJobs();
  deps_->store->FailWrites(absl::UnavailableError("database is locked"));
  const uint64_t wakeUps = scheduler_->wakeUpsGiven();
  ASSERT_TRUE(deps_->jobs.RunNext());
  // No wake-up follows the failed delete, since an immediate pass would only fail again; the entry
  // stays queued.
  EXPECT_EQ(scheduler_->wakeUpsGiven(), wakeUps)
      << "a pass that can only fail again must not be asked for at once";
  deps_->store->FailWrites(absl::OkStatus());
  EXPECT_THAT(deps_->Queue(), ElementsAre(Id(1)));
  EXPECT_THAT(execution_.Resent(), ElementsAre(Id(1)));
}

TEST_F(CmdSchedulerTest, RefusedDispatchKeepsTheCommandHandedOut) {
  Queue(Id(1));
  // The fake queue refuses every submission, so dispatch fails inside the pass.
  deps_->jobs.Refuse(absl::ResourceExhaustedError("job queue is full, skipping submission"));
  testing_util::LogCapture log;
  scheduler_->assignJobs();
  EXPECT_THAT(log.Containing("failed to dispatch command to worker"), SizeIs(1));
  // A refused dispatch leaves the command in the state cache, so the next pass dedupes it instead
  // of dispatching it again.
  EXPECT_EQ(scheduler_->stateCacheSize(), 1u);
  scheduler_->assignJobs();
  EXPECT_THAT(log.Containing("deduped command zrid1.cmd.1"), SizeIs(1));
}

TEST_F(CmdSchedulerTest, UnreadableHeaderIsSkippedAndTheOthersRun) {
  Queue(Id(1));
  Queue(Id(2));
  Queue(Id(3));
  // Corrupts only Id(2)'s stored header; its queue entry is untouched.
  deps_->store->SetRawValue(store::MemoryStore::Bucket::kCommand, Id(2), "garbage");
  testing_util::LogCapture log;
  scheduler_->assignJobs();
  EXPECT_THAT(log.Containing("failed to get state for seq:2, id:zrid1.cmd.2"), SizeIs(1));
  deps_->jobs.RunAll();
  std::vector<std::string> ran;
  for (const auto& h : execution_.Ran()) ran.push_back(h.commandid());
  // The unreadable header is logged and skipped, the other two run, and its entry stays queued.
  EXPECT_THAT(ran, ElementsAre(Id(1), Id(3)));
  EXPECT_THAT(deps_->Queue(), ElementsAre(Id(2))) << "the unreadable command is kept";
}

TEST_F(CmdSchedulerTest, UndecodableQueueEntryIsSetAsideOnceAndTheQueueGoesOn) {
  Queue(Id(1));
  Queue(Id(2));
  Queue(Id(3));
  // Corrupts the queue entry with sequence 2 (Id(2)'s), not the command header.
  deps_->store->SetRawValue(store::MemoryStore::Bucket::kWaiting, store::SequenceKey(2), "garbage");
  testing_util::LogCapture log;
  scheduler_->assignJobs();
  EXPECT_THAT(log.Containing("set aside waiting entry seq:2"), SizeIs(1));
  // The undecodable entry is set aside before the batch is used, so two commands are submitted.
  EXPECT_EQ(deps_->jobs.Submitted(), 2u);
  deps_->jobs.RunAll();
  scheduler_->assignJobs();
  // Setting aside moves the entry out of the queue, so the next pass neither sees it nor logs it
  // again.
  EXPECT_THAT(log.Containing("set aside waiting entry"), SizeIs(1)) << "logged once";
  EXPECT_THAT(deps_->store->SetAsideEntries(), SizeIs(1));
  EXPECT_THAT(deps_->Queue(), IsEmpty());
}

TEST_F(CmdSchedulerTest, RestartQueuesCommandsAcknowledgedButNeverQueued) {
  struct Case {
    const char* name;
    int countAck;
    int countCancelAck;
    store::DeliveryState delivery;
    bool queued;
  };
  // A command is queued by recovery when an acknowledgement or cancel acknowledgement was
  // attempted, or its delivery state is ACK; a command never acknowledged is left alone.
  const Case cases[] = {
      {"ack attempted", 1, 0, store::DeliveryState::VISIBLE, true},
      {"ack succeeded", 1, 0, store::DeliveryState::ACK, true},
      {"cancel ack attempted", 0, 1, store::DeliveryState::VISIBLE, true},
      {"listed as acknowledged", 0, 0, store::DeliveryState::ACK, true},
      {"never acknowledged", 0, 0, store::DeliveryState::VISIBLE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto deps = std::make_shared<FakeDeps>();
    CommandHeader h;
    h.set_commandid(Id(1));
    h.set_countack(c.countAck);
    h.set_countcancelack(c.countCancelAck);
    h.set_deliverystate(c.delivery);
    ASSERT_TRUE(deps->store->CommandPut(h).ok());
    auto scheduler = newCmdScheduler(deps, NoExecution());
    // recover is called twice; the queue size checks show the second call adds no duplicate entry.
    scheduler->recover();
    scheduler->recover();
    EXPECT_EQ(deps->Queue().size(), c.queued ? 1u : 0u);
    // A queued command is stored as WAITING; the never-acknowledged one stays ACCEPTED.
    EXPECT_EQ(deps->Stored(Id(1)).commandstate(),
              c.queued ? CommandState::WAITING : CommandState::ACCEPTED);
  }
}

TEST_F(CmdSchedulerTest, CancelCacheTakesEntriesOnce) {
  int calls = 0;
  scheduler_->putCancel(Id(1), [&calls] { ++calls; });
  auto cancel = scheduler_->takeCancel(Id(1));
  ASSERT_TRUE(cancel);
  cancel();
  // takeCancel removes the entry, so a second take of the same id, like a take of an unknown id,
  // returns an empty function; the cancel ran once.
  EXPECT_FALSE(scheduler_->takeCancel(Id(1)));
  EXPECT_FALSE(scheduler_->takeCancel(Id(2)));
  EXPECT_EQ(calls, 1);
}

// A worker that finishes the command while the poll thread acknowledges its cancellation: the
// acknowledgement's bookkeeping must not bring back the state it read before.
TEST_F(CmdSchedulerTest, WorkerChangesMadeDuringAnAcknowledgementAreKept) {
  Queue(Id(1));
  scheduler_->assignJobs();
  // The fake client runs the worker's job while the acknowledgement is in flight, so the worker's
  // writes land between the handler's read and its own write.
  deps_->internalClient->onAck = [this](const ia::AckInstanceAgentCommandRequest&) {
    ASSERT_TRUE(deps_->jobs.RunNext());
  };
  // The poll result asks for cancellation; the checks below expect the handler's cancel
  // bookkeeping next to the worker's final state.
  HandleResult r = handleCommand(*deps_, *scheduler_, Polled(Id(1), "VISIBLE", true),
                                 *deps_->internalClient, {kCompartmentId, kInstanceId});
  ASSERT_TRUE(r.error.ok()) << r.error;
  CommandHeader h = deps_->Stored(Id(1));
  EXPECT_EQ(h.commandstate(), CommandState::SUCCEEDED);
  EXPECT_EQ(h.countruns(), 1);
  EXPECT_EQ(h.countcancelack(), 1);
  EXPECT_TRUE(h.requestedcancel());
  EXPECT_EQ(h.deliverystate(), store::DeliveryState::ACK_CANCEL);
  // The acknowledgement must not queue the finished command again.
  EXPECT_THAT(deps_->Queue(), IsEmpty()) << "not queued again";
}

// The poll thread records a cancellation while the command runs: the final mark must keep it.
TEST_F(CmdSchedulerTest, CancellationRecordedDuringTheRunIsKept) {
  Queue(Id(1));
  scheduler_->assignJobs();
  // The poll handler runs inside the command's run, after the IN_PROGRESS mark and before the
  // final mark.
  execution_.onRun = [this](const CommandHeader&) {
    HandleResult r = handleCommand(*deps_, *scheduler_, Polled(Id(1), "ACKED", true),
                                   *deps_->internalClient, {kCompartmentId, kInstanceId});
    EXPECT_TRUE(r.error.ok()) << r.error;
  };
  deps_->jobs.RunAll();
  CommandHeader h = deps_->Stored(Id(1));
  EXPECT_EQ(h.commandstate(), CommandState::SUCCEEDED);
  EXPECT_EQ(h.countruns(), 1);
  EXPECT_TRUE(h.requestedcancel()) << "the cancellation survives the final mark";
}

// ---------------------------------------------------------------------------- concurrency

// Two scheduler loops, wake-ups from several threads and a real worker pool: every command runs
// exactly once and the queue drains.
TEST(CmdSchedulerConcurrencyTest, LoopsAndWorkersRunEveryCommandOnce) {
  auto deps = std::make_shared<FakeDeps>();
  // Three worker threads, so several commands can run while both loops make passes.
  dispatcher::Dispatcher pool(3);
  pool.Start();
  deps->submit = [&pool](dispatcher::Job job) { return pool.Submit(std::move(job)); };

  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::string> ran;
  constexpr int kCommands = 30;
  auto scheduler = newCmdScheduler(
      deps, StartingExecution(*deps->store, [&](CancelRegistry& s, const CommandHeader& h) {
        s.putCancel(h.commandid(), [] {});
        s.takeCancel(h.commandid());
        std::lock_guard<std::mutex> lock(mu);
        ran.insert(h.commandid());
        cv.notify_all();
        return ExecutionOutcome{CommandState::SUCCEEDED, absl::OkStatus()};
      }));
  // Thirty entries need six passes at the default batch size of five.
  for (int i = 0; i < kCommands; ++i) {
    CommandHeader h;
    h.set_commandid(Id(i));
    ASSERT_TRUE(deps->store->CommandWaitingPut(h).ok());
  }

  std::thread loop1([&] { scheduler->Run(); });
  std::thread loop2([&] { scheduler->Run(); });
  std::thread waker1([&] {
    // Two wakers give 100 signals; extra pending signals push out older ones, and passes never
    // overlap.
    for (int i = 0; i < 50; ++i) scheduler->SignalWork();
  });
  std::thread waker2([&] {
    for (int i = 0; i < 50; ++i) scheduler->SignalWork();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits up to 60 seconds for at least 30 runs; the exact counts are checked after everything
    // stops.
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return ran.size() >= kCommands; }));
  }
  waker1.join();
  waker2.join();
  // The wakers are joined before stopping, so no signal arrives after the loops end.
  deps->stopping_->Close();
  loop1.join();
  loop2.join();
  pool.Stop();

  EXPECT_EQ(ran.size(), static_cast<size_t>(kCommands));
  // A multiset makes a double run show as a count of 2 for that id.
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(ran.count(Id(i)), 1u) << Id(i);
  EXPECT_THAT(deps->Queue(), IsEmpty());
  EXPECT_EQ(scheduler->stateCacheSize(), 0u);
}

// The poll thread records a cancellation while a worker moves the same command through its
// states: neither loses the other's change.
TEST(CmdSchedulerConcurrencyTest, HandlersAndWorkersKeepEachOthersHeaderChanges) {
  auto deps = std::make_shared<FakeDeps>();
  std::atomic<int> cancels{0};
  auto scheduler = newCmdScheduler(
      deps, StartingExecution(*deps->store, [&](CancelRegistry& s, const CommandHeader& h) {
        s.putCancel(h.commandid(), [&cancels] { ++cancels; });
        std::this_thread::yield();
        s.takeCancel(h.commandid());  // the run ends, whether or not the poll thread cancelled it
        return ExecutionOutcome{CommandState::SUCCEEDED, absl::OkStatus()};
      }));
  constexpr int kCommands = 40;
  for (int i = 0; i < kCommands; ++i) {
    CommandHeader h;
    h.set_commandid(Id(i));
    h.set_deliverystate(store::DeliveryState::ACK);
    h.set_countack(1);
    ASSERT_TRUE(deps->store->CommandWaitingPut(h).ok());
  }
  // A batch size of 40 puts every command into the fake queue in one pass, before the two threads
  // start.
  scheduler->setBatchSize(kCommands);
  scheduler->assignJobs();
  ASSERT_EQ(deps->jobs.Held(), static_cast<size_t>(kCommands));

  // The worker thread runs each held job while the poll thread handles each command's
  // cancellation, so their header writes interleave.
  std::thread worker([&] { deps->jobs.RunAll(); });
  std::thread poll([&] {
    for (int i = 0; i < kCommands; ++i) {
      HandleResult r = handleCommand(*deps, *scheduler, Polled(Id(i), "VISIBLE", true),
                                     *deps->internalClient, {kCompartmentId, kInstanceId});
      EXPECT_TRUE(r.error.ok()) << r.error;
    }
  });
  worker.join();
  poll.join();

  for (int i = 0; i < kCommands; ++i) {
    SCOPED_TRACE(Id(i));
    CommandHeader h = deps->Stored(Id(i));
    EXPECT_EQ(h.commandstate(), CommandState::SUCCEEDED);
    EXPECT_EQ(h.countruns(), 1);
    EXPECT_EQ(h.countack(), 1);
    EXPECT_EQ(h.countcancelack(), 1);
    EXPECT_TRUE(h.requestedcancel());
    // Each header must carry both the worker's state and run count and the handler's
    // acknowledgement and cancel fields.
    EXPECT_EQ(h.deliverystate(), store::DeliveryState::ACK_CANCEL);
  }
  // At most one cancel call per command, since a taken cancel is removed from the cache.
  EXPECT_LE(cancels.load(), kCommands);
}

}  // namespace
}  // namespace tolvex::plugin
