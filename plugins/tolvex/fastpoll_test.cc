/*
 * Tests the fast-polling pieces against fakes: the one-shot flag read and its error texts, the
 * bounding of the parallel-command maximum, the queue that drops old periods, and a real
 * FastPoller driving a poll job. The fixture scripts the metadata service's answer through a fake
 * transport and records every worker count the poller sets. A fake clock lets each test move time
 * by exact steps, so the watcher thread's turns happen on demand. Tests check the job's settings,
 * the scheduler's batch size and the periods posted to the job's signal queue after each step.
 */
#include "plugins/tolvex/fastpoll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/tolvex/cmdscheduler.h"
#include "plugins/tolvex/intake_test_util.h"
#include "sdk/common/testing/fake_transport.h"
#include "testing_util/log_capture.h"

namespace tolvex::plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;
using namespace tolvex::plugin::fakes;  // NOLINT: the fakes

// The fake transport answers any URL, so this value matters only where a test compares the URL of
// the request that was sent.
constexpr char kFlagUrl[] = "http://169.254.169.254/zvk/v2/instance/metadata/tolvex-fast-poll";

// A nullopt leaves that field absent, which exercises the partial-update path of
// setAdjustablePollParams: absent fields keep their current values.
ia::InstanceAgentPollCommandInfo Params(std::optional<int64_t> intervalSeconds,
                                        std::optional<int64_t> timeoutSeconds,
                                        std::optional<int64_t> maxParallel) {
  ia::InstanceAgentPollCommandInfo info;
  info.FastPollingInfo = ia::InstanceAgentCommandFastPollingInfo{};
  info.FastPollingInfo->FastPollingIntervalSeconds = intervalSeconds;
  info.FastPollingInfo->FastPollingNoCommandsTimeoutSeconds = timeoutSeconds;
  info.FastPollingInfo->MaxParallelCommandsAllowed = maxParallel;
  return info;
}

// Periods posted on a signal queue, oldest first, taking them out.
std::vector<base::Duration> Drain(base::Channel<base::Duration>& queue) {
  // TryReceive does not block, so the loop ends at the first empty receive and leaves the queue
  // empty for the next check.
  std::vector<base::Duration> out;
  while (auto p = queue.TryReceive()) out.push_back(*p);
  return out;
}

// A poll job on the intake fakes with a real FastPoller whose flag comes from a scripted
// metadata service and whose worker-count changes are recorded.
class FastPollTest : public ::testing::Test {
 protected:
  // The configured one-minute interval is the 60s period that tests expect back when fast polling
  // ends. The handler takes mu_ because the watcher thread calls it while tests change the script.
  FastPollTest() {
    deps_->config_.PollCommandInterval = "1m";
    transport_->SetHandler([this](sdk::HttpRequest&) -> absl::StatusOr<sdk::HttpResponse> {
      std::lock_guard<std::mutex> lock(mu_);
      // A scripted error takes the place of any status, so SetFlagError simulates a request that
      // got no HTTP answer.
      if (!flagError_.ok()) return flagError_;
      return sdk::FakeTransport::Response(flagStatus_, flagBody_);
    });
  }
  // Stop is closed before join because join waits for the watcher to end, and the watcher runs
  // until stop closes.
  ~FastPollTest() override {
    stop_->Close();
    if (poller_) poller_->join();
  }

  // With the default of 4 configured workers and the default maximum of 10, enabling sets 10
  // workers and disabling restores 4.
  void Make(int configuredWorkers = 4) {
    FastPollOptions options;
    options.clock = &deps_->fakeClock;
    options.breakers = &deps_->breakers;
    options.flagUrl = kFlagUrl;
    options.newFlagClient =
        [this]() -> absl::StatusOr<std::shared_ptr<sdk::HTTPRequestDispatcher>> {
      // Every read gets the same fake transport, so its request log counts all reads over the
      // poller's life.
      return std::shared_ptr<sdk::HTTPRequestDispatcher>(transport_);
    };
    options.configuredWorkers = configuredWorkers;
    options.setMaxWorkers = [this](int n) {
      std::lock_guard<std::mutex> lock(mu_);
      workerCounts_.push_back(n);
      return absl::OkStatus();
    };
    // The batch size goes to the real scheduler, so tests read it back with
    // scheduler_->batchSize().
    options.setBatchSize = [s = scheduler_.get()](int n) { s->setBatchSize(n); };
    poller_ = newFastPoller(std::move(options));
    job_ = newPollCommand(deps_, scheduler_, 60s, poller_);
    // Cleared after the job is built, so the recorded counts begin with the test's own steps.
    std::lock_guard<std::mutex> lock(mu_);
    workerCounts_.clear();
  }
  // Starts the watcher and waits until it waits for its first turn.
  void Start() {
    // fastPollIMDS makes its first read and any enabling before it returns, so these are visible
    // at once.
    ended_ = poller_->fastPollIMDS(stop_, job_);
    // One waiter on the fake clock means the watcher's first timer is set, so a later Advance
    // fires it.
    ASSERT_TRUE(deps_->fakeClock.AwaitWaiters(1));
  }
  // One turn of the watcher: its timer fires, it reads the flag and acts, and waits again.
  // The watcher is first seen waiting, so that its timer (restarted by any query just answered)
  // is set before the time moves.
  void Turn(base::Duration advance = kFastPollWatchPeriod) {
    ASSERT_TRUE(deps_->fakeClock.AwaitWaiters(1));
    deps_->fakeClock.Advance(advance);
    // The second wait returns only after the watcher has acted on its read and set its next timer,
    // so the read's effects are visible to the test.
    ASSERT_TRUE(deps_->fakeClock.AwaitWaiters(1));
  }
  void SetFlag(int status, std::string body = "") {
    std::lock_guard<std::mutex> lock(mu_);
    flagStatus_ = status;
    flagBody_ = std::move(body);
    // Setting a status clears any scripted error, so a later SetFlag ends a run of transport
    // failures.
    flagError_ = absl::OkStatus();
  }
  void SetFlagError(absl::Status error) {
    std::lock_guard<std::mutex> lock(mu_);
    flagError_ = std::move(error);
  }
  std::vector<int> WorkerCounts() {
    std::lock_guard<std::mutex> lock(mu_);
    return workerCounts_;
  }
  // Only requests the transport received are counted; a read that the open breaker refuses adds
  // nothing.
  size_t Reads() const { return transport_->Requests().size(); }
  base::MonoTime Now() const { return deps_->fakeClock.MonoNow(); }

  // Declared before scheduler_ because members are initialised in declaration order and
  // scheduler_'s initialiser uses deps_.
  std::shared_ptr<FakeDeps> deps_ = std::make_shared<FakeDeps>();
  std::shared_ptr<CmdSchedulerJob> scheduler_ = newCmdScheduler(deps_, NoExecution());
  std::shared_ptr<sdk::FakeTransport> transport_ = std::make_shared<sdk::FakeTransport>();
  std::shared_ptr<base::Signal> stop_ = std::make_shared<base::Signal>();
  std::shared_ptr<FastPoller> poller_;
  std::shared_ptr<PollCommand> job_;
  std::shared_ptr<base::Signal> ended_;

 private:
  std::mutex mu_;
  // 404 reads as off, so a poller made without SetFlag starts with fast polling off.
  int flagStatus_ = 404;
  std::string flagBody_;
  absl::Status flagError_;
  std::vector<int> workerCounts_;
};

// Each case pushes one scripted reply. The status alone decides the result: a 200 whose body says
// "false" still reads as true.
TEST(FastPollFlagTest, ReadsTheFlagFromTheStatusAlone) {
  struct Case {
    std::string name;
    absl::StatusOr<sdk::HttpResponse> reply;
    absl::StatusOr<bool> want;
  };
  // Ten bytes past the limit, so only the first kFlagBodyLimit bytes appear in the error.
  const std::string longBody(kFlagBodyLimit + 10, 'x');
  const Case cases[] = {
      {"200 is on, whatever the body says", sdk::FakeTransport::Response(200, "false"), true},
      {"404 is off", sdk::FakeTransport::Response(404, "not found"), false},
      {"500 is an error with the status line and the body",
       sdk::FakeTransport::Response(500, "boom"),
       absl::UnavailableError("failed to get tolvexFastPoll status from IMDS: status 500 "
                              "Internal Server Error, content: boom")},
      {"403 likewise", sdk::FakeTransport::Response(403, ""),
       absl::UnavailableError(
           "failed to get tolvexFastPoll status from IMDS: status 403 Forbidden, content: ")},
      {"a long body is cut in the error", sdk::FakeTransport::Response(503, longBody),
       absl::UnavailableError(
           "failed to get tolvexFastPoll status from IMDS: status 503 Service Unavailable, "
           "content: " +
           longBody.substr(0, kFlagBodyLimit))},
      {"a transport error is the read's error",
       sdk::TransportError(sdk::TransportErrorKind::kTimeout, "timed out"),
       sdk::TransportError(sdk::TransportErrorKind::kTimeout, "timed out")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::FakeTransport transport;
    transport.Push(c.reply);
    absl::StatusOr<bool> got = getFastPollFlagFromIMDS(transport, kFlagUrl);
    EXPECT_EQ(got, c.want);
    auto sent = transport.Requests();
    ASSERT_THAT(sent, SizeIs(1));
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].url, kFlagUrl);
    EXPECT_EQ(sent[0].header.Get("Authorization"), "Bearer Zembra");
    // Checked on every case, including the error statuses whose body is read to build the message.
    EXPECT_TRUE(transport.AllBodiesClosed());
  }
}

// The maximum is clamped down to 15 first, then raised to the worker count. For example, 1 with 4
// workers stays under 15 and is then raised to 4 with the "less than" line. INT64_MAX is cut to 15
// and, being at least 10, stays there. 12 with 4 workers is within both bounds and logs nothing.
TEST(FastPollBoundsTest, MaxParallelCommands) {
  struct Case {
    int64_t requested;
    int workers;
    int want;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {20,
       4,
       15,
       {"Requested maxParallelCommandsAllowed of 20 is beyond bounds. Setting to max allowed "
        "15\n"}},
      {1,
       4,
       4,
       {"Requested maxParallelCommandsAllowed of 1 is less than the minium allowed. Setting to "
        "default allowed 4\n"}},
      {12, 4, 12, {}},
      {15, 10, 15, {}},
      {-3,
       1,
       1,
       {"Requested maxParallelCommandsAllowed of -3 is less than the minium allowed. Setting to "
        "default allowed 1\n"}},
      {INT64_MAX,
       10,
       15,
       {"Requested maxParallelCommandsAllowed of 9223372036854775807 is beyond bounds. Setting "
        "to max allowed 15\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    testing_util::LogCapture log;
    EXPECT_EQ(getConstrainedMaxParallelCommands(c.requested, 15, c.workers), c.want);
    // Only lines naming the parameter are compared, so other logging cannot fail the test.
    std::vector<std::string> bounds = log.Containing("maxParallelCommandsAllowed");
    EXPECT_EQ(bounds, c.logs);
  }
}

// At capacity 2 the third post finds the queue full, so the oldest period (5s) gives way and 6s
// and 8s are left in order.
TEST(FastPollSignalTest, AFullQueueKeepsTheLatestPeriods) {
  base::Channel<base::Duration> queue(2);
  signalPeriod(queue, 5s);
  signalPeriod(queue, 6s);
  signalPeriod(queue, 8s);
  EXPECT_THAT(Drain(queue), ElementsAre(6s, 8s));
}

// No parameters were ever set, so the defaults apply: a 5s period, a 2h window and a maximum of
// 10.
TEST_F(FastPollTest, FlagOnAtStartEnablesBeforeTheWatcherStarts) {
  Make();
  SetFlag(200);
  testing_util::LogCapture log;
  const base::MonoTime t0 = Now();
  ended_ = poller_->fastPollIMDS(stop_, job_);

  // Enabled by the call itself, with the initial parameters.
  const PollSettings s = job_->settings();
  EXPECT_EQ(s.period, 5s);
  EXPECT_EQ(s.pollOverrideTimeout, t0 + 2h);
  EXPECT_TRUE(s.fastPollingEffective);
  EXPECT_TRUE(job_->fastPollingEffective()) << "the breaker's view follows";
  // The default maximum of 10 is not above kFastPollLimitThreshold, so the poll limit stays at 10.
  EXPECT_EQ(s.pollLimit, 10);
  EXPECT_THAT(WorkerCounts(), ElementsAre(10));
  EXPECT_EQ(scheduler_->batchSize(), 10);
  EXPECT_THAT(Drain(*job_->Signal()), ElementsAre(5s)) << "the scheduler re-plans its wait";
  EXPECT_TRUE(log.Has("FastPoll flag is true on startup, enabling fastPolling"));
  EXPECT_EQ(Reads(), 1u);
  EXPECT_TRUE(transport_->AllBodiesClosed());

  // The watcher keeps it while the flag stays on, reading every 10 seconds.
  ASSERT_TRUE(deps_->fakeClock.AwaitWaiters(1));
  // Each turn adds one read: one at the start plus two turns makes 3. Reading "on" again changes
  // nothing, so the worker counts still hold only the 10.
  Turn();
  Turn();
  EXPECT_EQ(Reads(), 3u);
  EXPECT_THAT(WorkerCounts(), ElementsAre(10));
  EXPECT_TRUE(poller_->currentFlag());

  stop_->Close();
  EXPECT_TRUE(ended_->WaitFor(10s));
  poller_->join();
}

// Traced cases: "out of bounds" raises 2s to 5s, cuts 9000s to 2h and cuts 20 to 15, and 15 > 10
// lifts the poll limit to 15. "below the configured workers" raises 1 to 4, and 4 leaves the limit
// at 10. "negative window" turns -5 into 0s, so the window ends at the moment of enabling.
TEST_F(FastPollTest, ParametersAreBoundedAndKeptForTheNextEnabling) {
  struct Case {
    std::string name;
    int workers;
    ia::InstanceAgentPollCommandInfo info;
    base::Duration fastPeriod;
    base::Duration fastTimeout;
    int maxParallel;
    int pollLimitWhenEnabled;
  };
  const Case cases[] = {
      {"out of bounds", 4, Params(2, 9000, 20), 5s, 2h, 15, 15},
      {"within bounds", 4, Params(30, 600, 12), 30s, 600s, 12, 12},
      {"below the configured workers", 4, Params(8, 60, 1), 8s, 60s, 4, 10},
      {"negative window", 1, Params(5, -5, 3), 5s, 0s, 3, 10},
      {"absent values keep their defaults", 4, Params(std::nullopt, 120, std::nullopt), 5s, 120s,
       10, 10},
      {"no fastPollingInfo at all", 4, ia::InstanceAgentPollCommandInfo{}, 5s, 2h, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case, so no case inherits settings or recorded counts from the one
    // before.
    deps_ = std::make_shared<FakeDeps>();
    scheduler_ = newCmdScheduler(deps_, NoExecution());
    Make(c.workers);
    poller_->setAdjustablePollParams(*job_, c.info);
    PollSettings s = job_->settings();
    EXPECT_EQ(s.fastPeriod, c.fastPeriod);
    EXPECT_EQ(s.fastTimeout, c.fastTimeout);
    EXPECT_EQ(s.maxParallelCommands, c.maxParallel);
    // While fast polling is not in force the parameters are only stored: the period does not
    // change, nothing is signalled and the worker count is not touched.
    EXPECT_EQ(s.period, 60s) << "not in force: the poll period stays";
    EXPECT_THAT(Drain(*job_->Signal()), IsEmpty());
    EXPECT_THAT(WorkerCounts(), IsEmpty());

    const base::MonoTime now = Now();
    // Called directly, without the watcher, to see the stored values applied.
    poller_->enableFastPolling(*job_);
    s = job_->settings();
    EXPECT_EQ(s.period, c.fastPeriod);
    EXPECT_EQ(s.pollOverrideTimeout, now + c.fastTimeout);
    EXPECT_EQ(s.pollLimit, c.pollLimitWhenEnabled);
    EXPECT_THAT(WorkerCounts(), ElementsAre(c.maxParallel));
    EXPECT_EQ(scheduler_->batchSize(), c.maxParallel);
    EXPECT_THAT(Drain(*job_->Signal()), ElementsAre(c.fastPeriod));
  }
}

// Durations are logged as hours, minutes and seconds, so 9000s appears as 2h30m0s. IsSupersetOf
// tolerates other log lines.
TEST_F(FastPollTest, ParameterLogLines) {
  Make();
  testing_util::LogCapture log;
  poller_->setAdjustablePollParams(*job_, Params(2, 9000, 20));
  EXPECT_THAT(
      log.Messages(),
      ::testing::IsSupersetOf(
          {"Requested pollPeriod of 2s is below bounds. Setting to min allowed 5s\n",
           "Requested pollTimeoutPeriod of 2h30m0s is beyond bounds. Setting to max allowed "
           "2h0m0s\n",
           "Requested maxParallelCommandsAllowed of 20 is beyond bounds. Setting to max allowed "
           "15\n"}));
}

// While in force, a new period takes effect and is signalled at once, but a new maximum (12) is
// only stored.
TEST_F(FastPollTest, ANewPeriodIsSignalledAtOnceWhileInForce) {
  Make();
  poller_->enableFastPolling(*job_);
  ASSERT_THAT(Drain(*job_->Signal()), ElementsAre(5s));

  poller_->setAdjustablePollParams(*job_, Params(8, 600, 12));
  EXPECT_EQ(job_->period(), 8s);
  EXPECT_THAT(Drain(*job_->Signal()), ElementsAre(8s));
  EXPECT_THAT(WorkerCounts(), ElementsAre(10)) << "the new maximum waits for the next enabling";
  EXPECT_EQ(scheduler_->batchSize(), 10);
  EXPECT_EQ(job_->settings().maxParallelCommands, 12);

  // The same period again is no change and is not signalled.
  poller_->setAdjustablePollParams(*job_, Params(8, 600, 12));
  EXPECT_THAT(Drain(*job_->Signal()), IsEmpty());
}

// With 3 configured workers, the maximum of 20 is bounded to 15, which is above 10, so enabling
// sets the poll limit and the batch size to 15. Turning the flag off then restores 60s, 3 workers,
// batch 5 and limit 10, and the window ends at the current time.
TEST_F(FastPollTest, FlagOffRestoresEverythingAndSignalsNothing) {
  Make(3);
  poller_->setAdjustablePollParams(*job_, Params(5, 600, 20));
  SetFlag(200);
  Start();
  ASSERT_EQ(job_->pollLimit(), 15);
  ASSERT_EQ(scheduler_->batchSize(), 15);
  // Removes the 5s that enabling posted, so the check below sees only posts made by disabling.
  Drain(*job_->Signal());

  SetFlag(404);
  testing_util::LogCapture log;
  Turn();
  const PollSettings s = job_->settings();
  EXPECT_EQ(s.period, 60s) << "the configured interval";
  EXPECT_EQ(s.pollOverrideTimeout, Now());
  EXPECT_FALSE(s.fastPollingEffective);
  EXPECT_FALSE(job_->fastPollingEffective());
  EXPECT_EQ(s.pollLimit, 10);
  EXPECT_EQ(scheduler_->batchSize(), 5);
  // 15 comes from enabling at the start, 3 from disabling, which restores the configured workers.
  EXPECT_THAT(WorkerCounts(), ElementsAre(15, 3));
  EXPECT_THAT(Drain(*job_->Signal()), IsEmpty());
  EXPECT_FALSE(poller_->currentFlag());

  // Off stays off: nothing to restore a second time.
  Turn();
  EXPECT_THAT(WorkerCounts(), ElementsAre(15, 3));
}

// The window is 60s. A run that acknowledges a command 30s in restarts the window from that
// moment. The next run, 61s later, finds the window past and ends fast polling, even though the
// flag is still on.
TEST_F(FastPollTest, WindowMovedByAcknowledgedCommandsThenEndedByAPollRun) {
  Make();
  poller_->setAdjustablePollParams(*job_, Params(5, 60, 10));
  SetFlag(200);
  Start();
  Drain(*job_->Signal());

  // A poll that acknowledges a command asks the watcher for the flag and moves the window.
  Turn(30s);
  deps_->pollClient->Push(kMainHost, Answer({Polled("zrid1.cmd.a")}));
  job_->Run();
  ASSERT_THAT(deps_->internalClient->Acks(), SizeIs(1));
  // The window is measured from the acknowledging run, not from the first enabling.
  EXPECT_EQ(job_->pollOverrideTimeout(), Now() + 60s);
  EXPECT_TRUE(job_->fastPollingEffective());

  // Past the window, the run ends fast polling though the flag is still on.
  Turn(61s);
  job_->Run();
  PollSettings s = job_->settings();
  EXPECT_FALSE(s.fastPollingEffective);
  EXPECT_EQ(s.period, 60s);
  // 10 from enabling at the start, then 4, the configured workers, restored.
  EXPECT_THAT(WorkerCounts(), ElementsAre(10, 4));
  EXPECT_EQ(scheduler_->batchSize(), 5);

  // The flag staying on does not enable it again; off and on again does.
  Turn();
  Turn();
  EXPECT_FALSE(job_->fastPollingEffective());
  EXPECT_THAT(WorkerCounts(), ElementsAre(10, 4));
  SetFlag(404);
  Turn();
  EXPECT_THAT(WorkerCounts(), ElementsAre(10, 4)) << "nothing in force to disable";
  SetFlag(200);
  Turn();
  EXPECT_TRUE(job_->fastPollingEffective());
  EXPECT_EQ(job_->period(), 5s);
  EXPECT_THAT(WorkerCounts(), ElementsAre(10, 4, 10));
}

// Failed reads keep the last flag and leave every setting as it was.
TEST_F(FastPollTest, FailedReadsChangeNothingAndTripTheBreaker) {
  Make();
  SetFlag(200);
  Start();
  const PollSettings before = job_->settings();
  Drain(*job_->Signal());

  testing_util::LogCapture log;
  SetFlag(500, "internal trouble");
  Turn();
  EXPECT_TRUE(log.Has(
      "got err: failed to get tolvexFastPoll status from IMDS: status 500 Internal Server Error, "
      "content: internal trouble, while polling IMDS for fastpoll flag. Ignoring"));
  SetFlagError(sdk::TransportError(sdk::TransportErrorKind::kConnect, "connection refused"));
  Turn();
  EXPECT_TRUE(
      log.Has("got err: connection refused, while polling IMDS for fastpoll flag. Ignoring"));
  const PollSettings after = job_->settings();
  EXPECT_EQ(after.period, before.period);
  EXPECT_EQ(after.pollOverrideTimeout, before.pollOverrideTimeout);
  EXPECT_TRUE(after.fastPollingEffective);
  EXPECT_THAT(WorkerCounts(), ElementsAre(10));
  EXPECT_TRUE(poller_->currentFlag()) << "the flag stays as it was";

  // The third failure in a row opens the breaker: no request until it half-opens.
  Turn();
  // One read at the start plus three failed turns gives 4; the third failure in a row opens the
  // breaker.
  EXPECT_EQ(Reads(), 4u);
  Turn();
  // The open breaker refuses this turn's read before any request is sent, so the count stays at 4.
  EXPECT_EQ(Reads(), 4u);
  EXPECT_TRUE(log.Has("circuitbreaker:[fastPoolIMDS] is open, last err:"));
  EXPECT_TRUE(job_->fastPollingEffective());
}

// A failed first read leaves the flag off, so the later 200 counts as a change from off to on.
TEST_F(FastPollTest, FailedReadAtStartLeavesTheFlagOff) {
  Make();
  SetFlag(502, "bad gateway");
  testing_util::LogCapture log;
  Start();
  EXPECT_TRUE(
      log.Has("got err: failed to get tolvexFastPoll status from IMDS: status 502 Bad Gateway, "
              "content: bad gateway, while polling IMDS for fastpoll flag. Ignoring..."));
  EXPECT_FALSE(job_->fastPollingEffective());
  EXPECT_FALSE(poller_->currentFlag());

  // The next good read that finds it on enables it.
  SetFlag(200);
  Turn();
  EXPECT_EQ(Reads(), 2u);
  EXPECT_TRUE(job_->fastPollingEffective());
  EXPECT_THAT(WorkerCounts(), ElementsAre(10));
}

// A query answered at 6s restarts the watcher's 10s timer. There is no read at 12s; the next read
// comes at 16s, which Turn(4s) reaches.
TEST_F(FastPollTest, AQueryRestartsTheWatchersTimer) {
  Make();
  Start();
  deps_->fakeClock.Advance(6s);
  // Answered only once the watcher takes the query between its reads; the answer is off because
  // the script still returns 404.
  EXPECT_FALSE(poller_->currentFlag());
  ASSERT_TRUE(deps_->fakeClock.AwaitWaiters(1));
  deps_->fakeClock.Advance(6s);
  // 12 s after the start, 6 s after the query: no read yet (a read would have taken the watcher
  // out of its wait; it is back in one either way once AwaitWaiters returns).
  ASSERT_TRUE(deps_->fakeClock.AwaitWaiters(1));
  EXPECT_EQ(Reads(), 1u);
  Turn(4s);
  EXPECT_EQ(Reads(), 2u);
}

// Once the watcher has ended, the query gets the last flag without a rendezvous, and fast polling
// stays in force.
TEST_F(FastPollTest, AfterTheWatcherEndedTheQueryAnswersTheLastFlag) {
  Make();
  SetFlag(200);
  Start();
  stop_->Close();
  ASSERT_TRUE(ended_->WaitFor(10s));
  poller_->join();
  EXPECT_TRUE(poller_->currentFlag()) << "answered without a watcher";
  EXPECT_TRUE(job_->fastPollingEffective()) << "stopping does not switch anything";
}

}  // namespace
}  // namespace tolvex::plugin
