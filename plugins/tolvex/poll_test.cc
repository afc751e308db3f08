/*
 * Tests the poll command job against fake dependencies. Each test builds a FakeDeps, a command
 * scheduler that runs nothing, and a poll command; it scripts answers per host on the fake poll
 * client, calls Run, and then checks the recorded polls, hosts, acknowledgements, queued command
 * ids, circuit breaker counts, period, override window and log lines. The cases cover the
 * first-run jitter, breaker open times, host fallback and toggling, client and metadata failures,
 * per-command errors and duplicates, service, debug and fast-polling overrides, and the bounds
 * helpers. A final wire test runs the real poller and internal clients over a scripted transport.
 */
#include "plugins/tolvex/poll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/zri/instanceagent/compute_instance_agent_internal_client.h"
#include "agent/zri/instanceagent/compute_instance_agent_poller_client.h"
#include "base/context.h"
#include "plugins/tolvex/intake_test_util.h"
#include "sdk/common/testing/fake_transport.h"
#include "sdk/common/testing/test_provider.h"
#include "testing_util/log_capture.h"

namespace tolvex::plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;
using namespace tolvex::plugin::fakes;  // NOLINT: the fakes

// Fast polling as the poll loop sees it, switched by the test.
class FakeFastPolling final : public FastPolling {
 public:
  // Counts each call, so a test can check that each successful poll handed its parameters over.
  void setAdjustablePollParams(PollCommand&, const ia::InstanceAgentPollCommandInfo&) override {
    ++updates;
  }
  // Returns the test-set flag; while it is true, the job skips the regular overrides a poll answer
  // carries.
  bool currentFlag() override { return flag; }
  // Counts the call and clears the job's fast-polling flag, as a real switch-off would leave it.
  void disableFastPolling(PollCommand& job) override {
    ++disables;
    job.setFastPollingEffective(false);
  }
  bool flag = false;
  int updates = 0;
  int disables = 0;
};

// Each test gets a fresh FakeDeps, a scheduler built with NoExecution, and a job with a 300s
// period; tests that need other settings rebuild the job through MakeJob.
class PollTest : public ::testing::Test {
 protected:
  // Builds on the current deps_ and scheduler_, so a test that swaps deps_ must swap scheduler_
  // first to keep all three on one FakeDeps; a null fast argument gets a fresh FakeFastPolling.
  void MakeJob(base::Duration period = 300s, std::shared_ptr<FastPolling> fast = nullptr) {
    job_ = newPollCommand(deps_, scheduler_, period,
                          fast ? std::move(fast) : std::make_shared<FakeFastPolling>());
  }
  // Looks the breaker up by name in the deps' registry, the same one the job records its runs in.
  std::shared_ptr<circuitbreaker::CircuitBreaker> Breaker() {
    return deps_->breakers.Get(kPollBreakerName);
  }
  // The number of requests the fake poll client has recorded so far.
  size_t Polls() const { return deps_->pollClient->Polls().size(); }

  // Declared before scheduler_ and job_, whose initializers read it; reordering the members would
  // hand them an empty pointer.
  std::shared_ptr<FakeDeps> deps_ = std::make_shared<FakeDeps>();
  std::shared_ptr<CmdSchedulerJob> scheduler_ = newCmdScheduler(deps_, NoExecution());
  std::shared_ptr<PollCommand> job_ =
      newPollCommand(deps_, scheduler_, 300s, std::make_shared<FakeFastPolling>());
};

// Period 300s gives a jitter bound of 300s / 4 = 75s; the pushed 30s is below it, so the run
// sleeps exactly 30s before it polls.
TEST_F(PollTest, FirstRunPollsAtOnceAfterAJitterBelowAQuarterPeriod) {
  testing_util::LogCapture log;
  // The fake random source hands out raw nanosecond counts, which the job turns into the jitter.
  deps_->jitterRandom.Push(std::chrono::nanoseconds(30s).count());
  job_->Run();
  auto polls = deps_->pollClient->Polls();
  ASSERT_THAT(polls, SizeIs(1));
  EXPECT_EQ(polls[0].host, kMainHost);
  EXPECT_EQ(polls[0].request.CompartmentId, kCompartmentId);
  EXPECT_EQ(polls[0].request.InstanceId, kInstanceId);
  // The request asks for at most 10 commands and sets neither a request id nor a retry policy.
  EXPECT_EQ(polls[0].request.Limit, std::optional<int>(10));
  EXPECT_FALSE(polls[0].request.ZvkRequestId.has_value());
  EXPECT_FALSE(polls[0].request.RequestMetadata.RetryPolicy.has_value());
  EXPECT_THAT(deps_->sleeper.Sleeps(), ElementsAre(30s));
  EXPECT_EQ(job_->mainHost(), kMainHost);
  EXPECT_THAT(log.Messages(),
              ::testing::IsSupersetOf(std::vector<std::string>{
                  std::string("Using instance-agent host ") + kMainHost + "\n",
                  std::string("Current PollClient host: ") + kMainHost + "\n", "jittering for 30s",
                  "poll command status: 200; size: 0 took: 0s; with zvk-request-id:rid-200; "}));
  // Job properties the scheduler reads: name, period, the 5s gap between commands and a signal
  // capacity of 2.
  EXPECT_EQ(job_->String(), "PollCommand");
  EXPECT_EQ(job_->Period(), 300s);
  EXPECT_EQ(job_->MinInterCommandGap(), 5s);
  EXPECT_EQ(job_->Signal()->Cap(), 2u);
}

// With a 20s period the bound is 5s; the pushed 5s + 7ns reduced modulo 5s leaves a 7ns sleep.
TEST_F(PollTest, JitterIsAlwaysBelowAQuarterOfTheCurrentPeriod) {
  MakeJob(20s);
  deps_->jitterRandom.Push(std::chrono::nanoseconds(5s).count() + 7);  // taken modulo 5s
  job_->Run();
  EXPECT_THAT(deps_->sleeper.Sleeps(), ElementsAre(7ns));
}

// Each case fails twice on the main host to trip the breaker. It then checks that the open time
// depends on the last failure and on fast polling: 2h after a 404, 30min after a 429, 500 or
// unreachable host, and 1ms after a 429 while fast polling.
TEST(PollBreakerTest, OpenTimeFollowsTheLastResult) {
  struct Case {
    std::string name;
    absl::Status failure;
    bool fastPolling;
    base::Duration open;
  };
  const Case cases[] = {
      {"404", ServiceFailure(404), false, 2h},
      {"404 while fast polling", ServiceFailure(404), true, 2h},
      {"429 while fast polling", ServiceFailure(429), true, 1ms},
      {"429", ServiceFailure(429), false, 30min},
      {"500", ServiceFailure(500), false, 30min},
      {"unreachable", Unreachable(), false, 30min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh deps per case, so breaker counts and the fake clock never carry over between cases.
    auto deps = std::make_shared<FakeDeps>();
    // With no fallback host known, failures never move the client, so both pushes answer on the
    // main host.
    deps->fallbackHost = "";  // every run goes to the main host
    auto job = newPollCommand(deps, newCmdScheduler(deps, NoExecution()), 300s,
                              std::make_shared<FakeFastPolling>());
    job->setFastPollingEffective(c.fastPolling);
    // Inside its window, so that no run ends it.
    job->setPollOverrideTimeout(base::MonoTime::max());
    testing_util::LogCapture log;

    // The first failure leaves the breaker closed; the second in a row opens it.
    deps->pollClient->Push(kMainHost, Failure(c.failure));
    job->Run();
    auto breaker = deps->breakers.Get(kPollBreakerName);
    ASSERT_NE(breaker, nullptr);
    EXPECT_EQ(breaker->State(), circuitbreaker::State::kClosed) << "one failure does not trip";
    deps->pollClient->Push(kMainHost, Failure(c.failure));
    job->Run();
    EXPECT_EQ(breaker->State(), circuitbreaker::State::kOpen);
    EXPECT_THAT(log.Containing("circuitbreaker:[pollCommand] is ready to trip"), SizeIs(1));
    ASSERT_EQ(deps->pollClient->Polls().size(), 2u);

    // Refused, without a request, until the open time has passed.
    deps->fakeClock.Advance(c.open - 1ns);
    job->Run();
    EXPECT_EQ(deps->pollClient->Polls().size(), 2u);
    EXPECT_THAT(log.Containing("circuitbreaker:[pollCommand] is open, last err:"), SizeIs(1));
    deps->fakeClock.Advance(2ns);
    job->Run();
    EXPECT_EQ(deps->pollClient->Polls().size(), 3u);
    EXPECT_EQ(breaker->State(), circuitbreaker::State::kHalfOpen) << "one trial call of two";
  }
}

// A 404 sets the permissions hint as the access error, a later 500 keeps it, and a success clears
// it.
TEST_F(PollTest, AccessErrorIsSetBy404KeptByOtherFailuresAndClearedBySuccess) {
  deps_->pollClient->Push(kMainHost, Failure(ServiceFailure(404)));
  job_->Run();
  EXPECT_EQ(deps_->lastAccessError(), permissionsHint());
  // Pins the hint's exact wording.
  EXPECT_EQ(
      permissionsHint(),
      "please check https://docs.zembra.cloud/compute/tolvex/instance-command-policies.html to "
      "set policy to allow instance to consume commands or Disable Tolvex plugin if unused");

  // The 404 switched the client to the fallback host; a 500 there keeps the error.
  deps_->pollClient->Push(kFallbackHost, Failure(ServiceFailure(500)));
  job_->Run();
  EXPECT_EQ(deps_->lastAccessError(), permissionsHint());

  deps_->fakeClock.Advance(31min);  // the breaker opened at the second failure
  // The 500 on the fallback host toggled the client back, so this successful run goes to the main
  // host: main, fallback, main.
  job_->Run();
  EXPECT_EQ(deps_->lastAccessError(), std::nullopt);
  EXPECT_THAT(deps_->pollClient->Hosts(), ElementsAre(kMainHost, kFallbackHost, kMainHost));
}

// Unlike a service error, an unreachable main host is retried on the fallback host within the same
// run, and the acknowledgement follows it there.
TEST_F(PollTest, UnreachableMainHostFallsBackInTheSameRunAndAcksThere) {
  testing_util::LogCapture log;
  deps_->pollClient->Push(kMainHost, Failure(Unreachable()));
  deps_->pollClient->Push(kFallbackHost, Answer({Polled("zrid1.cmd.a")}));
  job_->Run();
  EXPECT_THAT(deps_->pollClient->Hosts(), ElementsAre(kMainHost, kFallbackHost));
  EXPECT_THAT(log.Messages(),
              ::testing::IsSupersetOf(std::vector<std::string>{
                  "connection refused\n", std::string("Falling back to ") + kFallbackHost + "\n"}));
  // The internal client is moved to the fallback host too, so the acknowledgement goes where the
  // command was polled.
  auto acks = deps_->internalClient->Acks();
  ASSERT_THAT(acks, SizeIs(1));
  EXPECT_EQ(acks[0].host, kFallbackHost);
  EXPECT_EQ(deps_->internalClient->Host(), kFallbackHost);
  EXPECT_THAT(deps_->Queue(), ElementsAre("zrid1.cmd.a"));
  // The run counts as one success, though its first request failed.
  EXPECT_EQ(Breaker()->Counts().ConsecutiveSuccesses, 1u);

  // The client stays on the fallback host, so the next run starts there.
  job_->Run();
  // The client is left on the fallback host, so the next run starts there without trying the main
  // host.
  EXPECT_THAT(deps_->pollClient->Hosts(), ElementsAre(kMainHost, kFallbackHost, kFallbackHost));
}

// A service error toggles the host only for the next run; this run sends no second request.
TEST_F(PollTest, ServiceErrorOnTheMainHostSwitchesHostsForTheNextRun) {
  testing_util::LogCapture log;
  deps_->pollClient->Push(kMainHost, Failure(ServiceFailure(500)));
  job_->Run();
  EXPECT_THAT(deps_->pollClient->Hosts(), ElementsAre(kMainHost)) << "no fallback in this run";
  EXPECT_EQ(deps_->pollClient->Host(), kFallbackHost);
  EXPECT_THAT(log.Containing(std::string("PollClient toggled: ") + kFallbackHost + "\n"),
              SizeIs(1));
  EXPECT_THAT(log.Containing("failed to poll commands: took: 0s, Service error:Code500"),
              SizeIs(1));

  deps_->pollClient->Push(kFallbackHost, Answer({Polled("zrid1.cmd.a")}));
  job_->Run();
  EXPECT_THAT(deps_->pollClient->Hosts(), ElementsAre(kMainHost, kFallbackHost));
  EXPECT_EQ(deps_->internalClient->Acks().at(0).host, kFallbackHost);

  // A failure on the fallback host goes back to the main host.
  deps_->pollClient->Push(kFallbackHost, Failure(ServiceFailure(503)));
  job_->Run();
  EXPECT_EQ(deps_->pollClient->Host(), kMainHost);
  job_->Run();
  EXPECT_THAT(deps_->pollClient->Hosts(),
              ElementsAre(kMainHost, kFallbackHost, kFallbackHost, kMainHost));
}

// With an empty fallback host, neither an unreachable host nor a 500 moves the client off the main
// host.
TEST_F(PollTest, WithoutAKnownFallbackHostTheClientStaysOnTheMainHost) {
  deps_->fallbackHost = "";
  deps_->pollClient->Push(kMainHost, Failure(Unreachable()));
  job_->Run();
  deps_->pollClient->Push(kMainHost, Failure(ServiceFailure(500)));
  job_->Run();
  EXPECT_THAT(deps_->pollClient->Hosts(), ElementsAre(kMainHost, kMainHost));
  EXPECT_EQ(deps_->pollClient->Host(), kMainHost);
}

// After the first run has learned the main host, a client found on any other host is reset to the
// main host before polling.
TEST_F(PollTest, ClientOnAnUnknownHostStartsWithTheMainHost) {
  job_->Run();  // learns the main host
  deps_->pollClient->SetHost("https://instance-agent.replaced.example");
  job_->Run();
  EXPECT_THAT(deps_->pollClient->Hosts(), ElementsAre(kMainHost, kMainHost));
}

// Three failure points. No poll client means no breaker call at all. A metadata failure counts one
// breaker failure with no request sent. An internal client failure leaves the polled command
// unhandled and counts as a failure.
TEST_F(PollTest, ClientFailuresAndMetadataFailures) {
  testing_util::LogCapture log;
  deps_->pollClientError = absl::UnavailableError("no provider");
  job_->Run();
  EXPECT_THAT(log.Containing("Poll command pollClient initialization failed, no provider\n"),
              SizeIs(1));
  EXPECT_EQ(Breaker()->Counts().Requests, 0u) << "no breaker call without a client";
  deps_->pollClientError = absl::OkStatus();

  deps_->metadataError = absl::UnavailableError("failed to get metadata");
  job_->Run();
  EXPECT_EQ(Polls(), 0u);
  EXPECT_EQ(Breaker()->Counts().ConsecutiveFailures, 1u);
  EXPECT_THAT(log.Containing("failed to get metadata\n"), SizeIs(1));
  deps_->metadataError = absl::OkStatus();

  deps_->internalClientError = absl::UnavailableError("no internal client");
  deps_->pollClient->Push(kMainHost, Answer({Polled("zrid1.cmd.a")}));
  job_->Run();
  EXPECT_THAT(log.Containing("could not initialize command internal client, no internal client"),
              SizeIs(1));
  EXPECT_EQ(deps_->store->CommandGet("zrid1.cmd.a")->has_value(), false) << "not handled";
  // Together with the metadata failure just before it, this is the second consecutive failure, so
  // the breaker opens.
  EXPECT_EQ(Breaker()->State(), circuitbreaker::State::kOpen) << "the second failure in a row";
}

// A command whose stored record is damaged is logged and skipped, while the rest are handled. A
// duplicate id is queued once, and a command already ACKED is queued without another
// acknowledgement.
TEST_F(PollTest, OneBadCommandDoesNotStopTheOthersAndDuplicatesAreQueuedOnce) {
  testing_util::LogCapture log;
  // Raw bytes that cannot be read as a command record, so handling "zrid1.cmd.bad" fails.
  deps_->store->SetRawValue(store::MemoryStore::Bucket::kCommand, "zrid1.cmd.bad", "garbage");
  deps_->pollClient->Push(
      kMainHost, Answer({Polled("zrid1.cmd.bad"), Polled("zrid1.cmd.a"), Polled("zrid1.cmd.a"),
                         Polled("zrid1.cmd.b", "ACKED")}));
  job_->Run();
  EXPECT_THAT(
      log.Containing("failed to handle polled command { InstanceAgentCommandId=zrid1.cmd.bad"),
      SizeIs(1));
  EXPECT_THAT(deps_->Queue(), ElementsAre("zrid1.cmd.a", "zrid1.cmd.b"));
  // Only "zrid1.cmd.a" is acknowledged: "bad" failed, its duplicate adds nothing, and "b" is
  // already ACKED.
  EXPECT_THAT(deps_->internalClient->Acks(), SizeIs(1));
  EXPECT_EQ(Breaker()->Counts().ConsecutiveSuccesses, 1u) << "a handled poll is a success";
}

// Timeline with an override of flag true, interval 2 and window 600. At t0 the 2s is raised to the
// 5s minimum and the window ends at t0 + 600s. At t0 + 100s a new acknowledgement moves the end to
// t0 + 700s. At t0 + 699s the run is still inside; at t0 + 701s the run restores 300s.
TEST_F(PollTest, ServiceOverrideWorkedTimeline) {
  const auto override = Override(true, 2, 600);
  testing_util::LogCapture log;
  const base::MonoTime t0 = deps_->fakeClock.MonoNow();
  deps_->pollClient->Push(kMainHost, Answer({Polled("zrid1.cmd.a")}, override));
  job_->Run();
  EXPECT_EQ(job_->Period(), 5s);
  EXPECT_EQ(job_->pollOverrideTimeout(), t0 + 600s);
  EXPECT_TRUE(job_->pollOverrideEffective());
  EXPECT_THAT(
      log.Containing("Requested pollPeriod of 2s is below bounds. Setting to min allowed 5s\n"),
      SizeIs(1));
  EXPECT_THAT(log.Containing("Overriding poll period to 5s and poll setting override window to "),
              SizeIs(1));

  // A later poll that acknowledges a command moves the window end.
  deps_->fakeClock.Advance(100s);
  deps_->pollClient->Push(kMainHost, Answer({Polled("zrid1.cmd.b")}, override));
  job_->Run();
  EXPECT_EQ(job_->pollOverrideTimeout(), t0 + 700s);

  // The window is measured on the monotonic time: a step back of the system time does not
  // stretch it.
  deps_->fakeClock.JumpWall(-1h);
  deps_->fakeClock.Advance(599s);
  job_->Run();
  EXPECT_EQ(job_->Period(), 5s) << "still inside the window";
  deps_->fakeClock.Advance(2s);
  job_->Run();
  EXPECT_EQ(job_->Period(), 300s) << "the first run after the window end restores the period";
  EXPECT_FALSE(job_->pollOverrideEffective());
  // On restore the window end is set to the moment of that run.
  EXPECT_EQ(job_->pollOverrideTimeout(), deps_->fakeClock.MonoNow());
}

// An empty answer whose override flag is false ends an active override in that run, without
// waiting for its window.
TEST_F(PollTest, ResponseWithoutCommandsSayingNotOverriddenRestoresAtOnce) {
  deps_->pollClient->Push(kMainHost, Answer({Polled("zrid1.cmd.a")}, Override(true, 10, 600)));
  job_->Run();
  ASSERT_EQ(job_->Period(), 10s);
  deps_->pollClient->Push(kMainHost, Answer({}, Override(false, std::nullopt, std::nullopt)));
  job_->Run();
  EXPECT_EQ(job_->Period(), 300s);
  EXPECT_FALSE(job_->pollOverrideEffective());
}

// Each case starts from periodBefore, runs one poll with the given commands and override info, and
// checks the period, the effective flag and the window end. An override applies only when a
// command needed acknowledging and both the flag and the interval are present; it never lengthens
// the period.
TEST_F(PollTest, OverrideCases) {
  struct Case {
    std::string name;
    base::Duration periodBefore;
    std::vector<ia::InstanceAgentCommandInfo> commands;
    std::optional<ia::InstanceAgentCommandPollingOverrideInfo> info;
    base::Duration period;                 // after the run
    std::optional<base::Duration> window;  // window end - now, when an override was applied
    bool effectiveAfterRun;
  };
  const auto cmd = std::vector<ia::InstanceAgentCommandInfo>{Polled("zrid1.cmd.a")};
  const Case cases[] = {
      {"a longer period is not taken, the window still moves", 30s, cmd, Override(true, 60, 600),
       30s, 600s, true},
      {"a shorter period is taken", 300s, cmd, Override(true, 60, 600), 60s, 600s, true},
      {"the window is at most 2 hours", 300s, cmd, Override(true, 10, 10000), 10s, 2h, true},
      {"a negative window is 0 and ends with the same run", 300s, cmd, Override(true, 10, -5), 300s,
       0s, false},
      {"without the interval nothing is applied", 300s, cmd, Override(true, std::nullopt, 600),
       300s, std::nullopt, false},
      {"without the flag nothing is applied", 300s, cmd, Override(std::nullopt, 10, 600), 300s,
       std::nullopt, false},
      {"no acknowledgement needed, no override",
       300s,
       {Polled("zrid1.cmd.a", "ACKED")},
       Override(true, 10, 600),
       300s,
       std::nullopt,
       false},
      {"no commands, override info is not applied",
       300s,
       {},
       Override(true, 10, 600),
       300s,
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh deps, scheduler and job per case, so no earlier window or period leaks in.
    deps_ = std::make_shared<FakeDeps>();
    scheduler_ = newCmdScheduler(deps_, NoExecution());
    MakeJob(300s);
    // Sets the current period; e.g. at 30s a requested 60s is longer and not taken, though the
    // window still moves.
    job_->setPeriod(c.periodBefore);
    const base::MonoTime now = deps_->fakeClock.MonoNow();
    deps_->pollClient->Push(kMainHost, Answer(c.commands, c.info));
    job_->Run();
    // A window of 0 ends at the end of the very run that set it: the configured period is back.
    EXPECT_EQ(job_->Period(), c.period);
    EXPECT_EQ(job_->pollOverrideEffective(), c.effectiveAfterRun);
    if (c.window) {
      EXPECT_EQ(job_->pollOverrideTimeout(), now + *c.window);
    } else {
      // min marks that no window was ever set.
      EXPECT_EQ(job_->pollOverrideTimeout(), base::MonoTime::min());
    }
  }
}

// A debug section in the config sets the period and window outright: "10m" for "1h", longer than
// the 300s before, while the service's own override in the same answer is ignored.
TEST_F(PollTest, DebugOverrideSetsThePeriodOutright) {
  deps_->config_.Debug = DebugInfo{PollOverrideInfo{"10m", "1h"}};
  MakeJob(300s);
  testing_util::LogCapture log;
  const base::MonoTime now = deps_->fakeClock.MonoNow();
  deps_->pollClient->Push(kMainHost, Answer({Polled("zrid1.cmd.a")}, Override(true, 5, 60)));
  job_->Run();
  EXPECT_EQ(job_->Period(), 10min) << "longer than before, and the service's override is ignored";
  EXPECT_EQ(job_->pollOverrideTimeout(), now + 1h);
  EXPECT_THAT(
      log.Containing("Debug: Overriding poll period to 10m0s and poll setting override window to "),
      SizeIs(1));

  // An empty debug section gives 30 seconds for 360 seconds.
  deps_ = std::make_shared<FakeDeps>();
  deps_->config_.Debug = DebugInfo{};
  scheduler_ = newCmdScheduler(deps_, NoExecution());
  MakeJob(300s);
  deps_->pollClient->Push(kMainHost, Answer({Polled("zrid1.cmd.a")}));
  job_->Run();
  EXPECT_EQ(job_->Period(), 30s);
  EXPECT_EQ(job_->pollOverrideTimeout(), deps_->fakeClock.MonoNow() + 360s);
}

// With the fast-polling flag on, the service override is not applied. The period stays 5s, and the
// window instead ends fastTimeout after the run.
TEST_F(PollTest, FastPollingFlagOnOnlyMovesTheWindow) {
  auto fast = std::make_shared<FakeFastPolling>();
  fast->flag = true;
  MakeJob(5s, fast);
  // The window length used while fast polling is 900s here.
  job_->updateSettings([](PollSettings& s) { s.fastTimeout = 900s; });
  testing_util::LogCapture log;
  const base::MonoTime now = deps_->fakeClock.MonoNow();
  deps_->pollClient->Push(kMainHost, Answer({Polled("zrid1.cmd.a")}, Override(true, 60, 600)));
  job_->Run();
  EXPECT_EQ(job_->Period(), 5s);
  EXPECT_EQ(job_->pollOverrideTimeout(), now + 900s);
  EXPECT_FALSE(job_->pollOverrideEffective());
  EXPECT_THAT(
      log.Containing("FastPolling in effect not applying any possible regular poll overrides."),
      SizeIs(1));
  EXPECT_EQ(fast->updates, 1) << "every successful poll hands its parameters to fast polling";
  EXPECT_EQ(fast->disables, 0) << "inside the window";

  // At 901s the window has ended, so the run switches fast polling off through the fake.
  deps_->fakeClock.Advance(901s);
  job_->Run();
  EXPECT_EQ(fast->disables, 1) << "the first run after the window ends fast polling";
}

// "1m" gives 60s, while an unreadable or empty value gives 300s. After a 5s override with a 10s
// window, a run 11s later brings back each case's period.
TEST_F(PollTest, ConfiguredPeriodComesBackAfterAnOverride) {
  struct Case {
    std::string configured;
    base::Duration period;
  };
  for (const Case& c : {Case{"1m", 60s}, Case{"abc", 300s}, Case{"", 300s}}) {
    SCOPED_TRACE(c.configured);
    deps_ = std::make_shared<FakeDeps>();
    deps_->config_.PollCommandInterval = c.configured;
    scheduler_ = newCmdScheduler(deps_, NoExecution());
    MakeJob(c.period);
    EXPECT_EQ(job_->configuredPeriod(), c.period);
    deps_->pollClient->Push(kMainHost, Answer({Polled("zrid1.cmd.a")}, Override(true, 5, 10)));
    job_->Run();
    ASSERT_EQ(job_->Period(), 5s);
    deps_->fakeClock.Advance(11s);
    job_->Run();
    EXPECT_EQ(job_->Period(), c.period);
  }
}

// The period has a 5s floor and the window is clamped to the range from 0 to 2h. For example,
// 10000s is 2h46m40s and is cut to 2h, while -5s becomes 0; values at the int64 limits saturate
// the same way.
TEST(PollBoundsTest, ConstrainedReaders) {
  testing_util::LogCapture log;
  EXPECT_EQ(getConstrainedPollPeriod(2, 5s), 5s);
  EXPECT_EQ(getConstrainedPollPeriod(8, 5s), 8s);
  EXPECT_EQ(getConstrainedPollTimeoutPeriod(10000, 2h), 2h);
  EXPECT_EQ(getConstrainedPollTimeoutPeriod(-5, 2h), 0s);
  EXPECT_EQ(getConstrainedPollTimeoutPeriod(600, 2h), 600s);
  // Seconds beyond the range of a duration do not wrap around.
  EXPECT_EQ(getConstrainedPollTimeoutPeriod(INT64_MAX, 2h), 2h);
  EXPECT_EQ(getConstrainedPollTimeoutPeriod(INT64_MIN, 2h), 0s);
  EXPECT_EQ(getConstrainedPollPeriod(INT64_MIN, 5s), 5s);
  EXPECT_THAT(
      log.Messages(),
      ::testing::IsSupersetOf(
          {"Requested pollPeriod of 2s is below bounds. Setting to min allowed 5s\n",
           "Requested pollTimeoutPeriod of 2h46m40s is beyond bounds. Setting to max allowed "
           "2h0m0s\n",
           "Requested pollTimeoutPeriod of -5s is < 0. Setting to 0\n"}));
}

// The real command service clients behind the intake's wrappers, on a scripted transport: the
// host switches reach the wire.
class RealPollClient final : public PollClient {
 public:
  // Wraps the generated poller client behind the job's PollClient interface; each call runs on a
  // background context.
  explicit RealPollClient(std::shared_ptr<instanceagent::ComputeInstanceAgentPollerClient> c)
      : c_(std::move(c)) {}
  std::string Host() const override { return c_->Host(); }
  void SetHost(std::string host) override { c_->SetHost(std::move(host)); }
  sdk::OperationOutcome<ia::PollInstanceAgentCommandsResponse> PollInstanceAgentCommands(
      const ia::PollInstanceAgentCommandsRequest& request) override {
    return c_->PollInstanceAgentCommands(base::Context::Background(), request);
  }

 private:
  std::shared_ptr<instanceagent::ComputeInstanceAgentPollerClient> c_;
};

// The same wrapping for acknowledgements: host changes and requests pass straight to the generated
// internal client.
class RealInternalClient final : public InternalClient {
 public:
  explicit RealInternalClient(std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient> c)
      : c_(std::move(c)) {}
  std::string Host() const override { return c_->Host(); }
  void SetHost(std::string host) override { c_->SetHost(std::move(host)); }
  sdk::OperationOutcome<ia::AckInstanceAgentCommandResponse> AckInstanceAgentCommand(
      const ia::AckInstanceAgentCommandRequest& request) override {
    return c_->AckInstanceAgentCommand(base::Context::Background(), request);
  }

 private:
  std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient> c_;
};

// The transport refuses any connection to the main host, answers a poll elsewhere with one VISIBLE
// command, and answers anything else with an empty 200. Three requests are expected: a poll on the
// main host, a poll on the fallback host, and the acknowledgement on the fallback host.
TEST(PollWireTest, FallbackPollAndAcknowledgementGoToTheFallbackHost) {
  auto transport = std::make_shared<sdk::FakeTransport>();
  transport->SetHandler([](sdk::HttpRequest& request) -> absl::StatusOr<sdk::HttpResponse> {
    const std::string url = request.url.String();
    // rfind with position 0 is a prefix test on the URL.
    if (url.rfind(kMainHost, 0) == 0) {
      return sdk::TransportError(sdk::TransportErrorKind::kConnect, "connection refused");
    }
    if (url.find("/instanceAgentPollCommands") != std::string::npos) {
      return sdk::FakeTransport::Response(
          200,
          R"({"commands":[{"instanceAgentCommandId":"zrid1.cmd.a","timeCreated":"2024-05-01T10:00:00Z",)"
          R"("deliveryState":"VISIBLE","timeDeliveryStateUpdated":"2024-05-01T10:00:00Z"}]})",
          {{"Content-Type", "application/json"}});
    }
    return sdk::FakeTransport::Response(200);
  });
  auto provider = std::make_shared<sdk::fakes::TestProvider>();
  instanceagent::ClientOptions options;
  options.dispatcher = transport;
  auto poller = instanceagent::ComputeInstanceAgentPollerClient::Create(provider, options);
  auto internal = instanceagent::ComputeInstanceAgentInternalClient::Create(provider, options);
  ASSERT_TRUE(poller.ok() && internal.ok());
  std::shared_ptr<instanceagent::ComputeInstanceAgentPollerClient> pollerClient =
      *std::move(poller);
  std::shared_ptr<instanceagent::ComputeInstanceAgentInternalClient> internalClient =
      *std::move(internal);
  // Only the poller starts on the main host; after the run both clients are expected on the
  // fallback host.
  pollerClient->SetHost(kMainHost);

  auto deps = std::make_shared<FakeDeps>();
  // The fakes hand these wrappers to the job, so its host switches act on the real clients.
  deps->otherPollClient = std::make_shared<RealPollClient>(pollerClient);
  deps->otherInternalClient = std::make_shared<RealInternalClient>(internalClient);
  auto job = newPollCommand(deps, newCmdScheduler(deps, NoExecution()), 300s,
                            std::make_shared<FakeFastPolling>());
  job->Run();

  std::vector<sdk::RecordedRequest> sent = transport->Requests();
  ASSERT_THAT(sent, SizeIs(3));
  EXPECT_EQ(sent[0].url.rfind(std::string(kMainHost) + "/20180530/instanceAgentPollCommands?", 0),
            0u);
  EXPECT_EQ(
      sent[1].url.rfind(std::string(kFallbackHost) + "/20180530/instanceAgentPollCommands?", 0),
      0u);
  EXPECT_EQ(sent[2].method, "POST");
  EXPECT_EQ(sent[2].url, std::string(kFallbackHost) +
                             "/20180530/instanceAgentCommandExecutions/zrid1.cmd.a/actions/ack");
  EXPECT_EQ(sent[2].body, std::string(R"({"instanceId":")") + kInstanceId + R"("})")
      << "isAckForCancel is left out when the polled record has no isCanceled";
  // The acknowledgement carries a non-empty retry token header.
  EXPECT_FALSE(sent[2].header.Get("zvk-retry-token").empty());
  // Every response body the clients received was closed.
  EXPECT_TRUE(transport->AllBodiesClosed());
  EXPECT_EQ(internalClient->Host(), kFallbackHost);
  EXPECT_EQ(pollerClient->Host(), kFallbackHost);
  EXPECT_THAT(deps->Queue(), ElementsAre("zrid1.cmd.a"));
}

}  // namespace
}  // namespace tolvex::plugin
