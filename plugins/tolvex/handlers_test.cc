/*
 * Tests the command handler chain against fakes: a memory store, a fake internal client that
 * records each acknowledgement request and answers with pushed replies, a fake clock, a sleeper
 * and a stop signal. A table of scenarios lists the same command several times. Each step pushes
 * the service's answer, may register a running process, calls handleCommand, and then checks
 * acknowledgements sent, queue entries, scheduler wake-ups and the stored header. The fixture
 * tests cover one case each: header conversion, acknowledgement logging, a stop during the jitter
 * sleep, an unreadable or locked store, storing the attempt before sending, and queueing done
 * later by the scheduler's recovery.
 */
#include "plugins/tolvex/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/tolvex/cmdscheduler.h"
#include "plugins/tolvex/intake_test_util.h"
#include "testing_util/log_capture.h"

namespace tolvex::plugin {
namespace {

using store::CommandState;
using store::DeliveryState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace tolvex::plugin::fakes;  // NOLINT: the fakes

// The one command identifier every test uses; the expected log lines quote it literally, so
// changing it means changing them too.
constexpr char kId[] = "zrid1.cmd.a";

// Each TEST_F gets fresh deps and a fresh scheduler, so no stored header or queue entry carries
// over between tests.
class HandlersTest : public ::testing::Test {
 protected:
  // Runs the whole chain with the fixture's fake client and the fake compartment and instance
  // identity; the instance id is what the acknowledgement request carries.
  HandleResult Handle(const ia::InstanceAgentCommandInfo& polled) {
    return handleCommand(*deps_, *scheduler_, polled, *deps_->internalClient,
                         {kCompartmentId, kInstanceId});
  }

  std::shared_ptr<FakeDeps> deps_ = std::make_shared<FakeDeps>();
  // The scheduler shares deps_ with handleCommand, so the queue entries and wake-ups checked below
  // come from the chain's writes to the same store.
  std::shared_ptr<CmdSchedulerJob> scheduler_ = newCmdScheduler(deps_, NoExecution());
};

// What happens to one command over several polls: each scenario is a series of listings of
// the same command, each with what the service answers to an acknowledgement and what must
// hold afterwards.
struct Step {
  // All steps of a scenario list kId, so each step after the first finds the header the earlier
  // steps stored.
  ia::InstanceAgentCommandInfo polled;
  FakeInternalClient::Reply ackReply{};  // the answer to this step's acknowledgement, if sent
  bool running = false;                  // the command's process runs during this step
  // After the step:
  bool ackNeeded = false;
  bool failed = false;  // handleCommand returned an error
  int acksSent = 0;     // in this step
  int queued = 0;       // queue entries
  int wakeUps = 0;      // in this step
  // Expected stored counters; the two are separate because kMaxAcks limits the command's
  // acknowledgements and its cancellation's independently.
  int countAck = 0;
  int countCancelAck = 0;
  // The default matches what toDeliveryState gives a "VISIBLE" listing; a failed acknowledgement
  // leaves the listed state in place.
  DeliveryState delivery = DeliveryState::VISIBLE;
  bool requestedCancel = false;
  CommandState state = CommandState::ACCEPTED;
  // Counted over the whole scenario, unlike acksSent and wakeUps, which are per step.
  int cancels = 0;  // cancel calls so far
  std::string log;  // a message this step must log
};

struct Scenario {
  // Given to SCOPED_TRACE, so a failing expectation names its scenario.
  std::string name;
  std::vector<Step> steps;
};

// kAckOk, a default reply, is a success (the first scenario acknowledges with it). kAck500 fails
// with status 500. kAckUnreachable fails with no status (0). Every failed reply still counts as an
// attempt.
const FakeInternalClient::Reply kAckOk{};
const FakeInternalClient::Reply kAck500{ServiceFailure(500), 500};
const FakeInternalClient::Reply kAckUnreachable{Unreachable(), 0};

std::vector<Scenario> Scenarios() {
  // `visible` and `cancelled` differ only in the isCanceled flag of the same VISIBLE listing.
  const auto visible = Polled(kId, "VISIBLE", false);
  const auto cancelled = Polled(kId, "VISIBLE", true);
  // Worked case for "two failed acknowledgements": countAck goes 1, then 2. On the third listing
  // countack() >= kMaxAcks (2 >= 2), so ackHandler returns ackNeeded false and sends nothing. The
  // delivery state stays VISIBLE, and the submit handler queues the still ACCEPTED command as
  // WAITING.
  return {
      {"first listing is acknowledged and queued; listed again, nothing more",
       {{.polled = visible,
         .ackNeeded = true,
         .acksSent = 1,
         .queued = 1,
         .wakeUps = 1,
         .countAck = 1,
         .delivery = DeliveryState::ACK,
         .state = CommandState::WAITING},
        {.polled = visible,
         .ackNeeded = false,
         .acksSent = 0,
         .queued = 1,
         .wakeUps = 0,
         .countAck = 1,
         .delivery = DeliveryState::ACK,
         .state = CommandState::WAITING,
         .log = "command zrid1.cmd.a has already been acked 1 times"}}},
      {"PENDING with an acknowledgement answered 204",
       {{.polled = Polled(kId, "PENDING"),
         .ackReply = {absl::OkStatus(), 204},
         .ackNeeded = true,
         .acksSent = 1,
         .queued = 1,
         .wakeUps = 1,
         .countAck = 1,
         .delivery = DeliveryState::ACK,
         .state = CommandState::WAITING}}},
      {"failed acknowledgement skips queueing; the next listing acknowledges and queues",
       {{.polled = visible,
         .ackReply = kAck500,
         .ackNeeded = true,
         .failed = true,
         .acksSent = 1,
         .countAck = 1,
         .log = "failed to ack info zrid1.cmd.a, err:"},
        {.polled = visible,
         .ackNeeded = true,
         .acksSent = 1,
         .queued = 1,
         .wakeUps = 1,
         .countAck = 2,
         .delivery = DeliveryState::ACK,
         .state = CommandState::WAITING}}},
      {"after two failed acknowledgements the command runs unacknowledged",
       {{.polled = visible,
         .ackReply = kAckUnreachable,
         .ackNeeded = true,
         .failed = true,
         .acksSent = 1,
         .countAck = 1},
        {.polled = visible,
         .ackReply = kAck500,
         .ackNeeded = true,
         .failed = true,
         .acksSent = 1,
         .countAck = 2},
        {.polled = visible,
         .ackNeeded = false,
         .acksSent = 0,
         .queued = 1,
         .wakeUps = 1,
         .countAck = 2,
         .state = CommandState::WAITING,
         .log = "command zrid1.cmd.a has already been acked 2 times"}}},
      {"an answer outside 2xx without an error is a failed attempt",
       {{.polled = visible,
         .ackReply = {absl::OkStatus(), 302},
         .ackNeeded = true,
         .failed = true,
         .acksSent = 1,
         .countAck = 1,
         .log = "failed to ack command zrid1.cmd.a, status: 302"}}},
      {"listed as ACKED without a header (a store lost): made with ACK and queued",
       {{.polled = Polled(kId, "ACKED"),
         .ackNeeded = false,
         .queued = 1,
         .wakeUps = 1,
         .delivery = DeliveryState::ACK,
         .state = CommandState::WAITING}}},
      {"listed as ACKED is never acknowledged, whatever the counters",
       {{.polled = visible,
         .ackReply = kAck500,
         .ackNeeded = true,
         .failed = true,
         .acksSent = 1,
         .countAck = 1},
        {.polled = Polled(kId, "ACKED"),
         .ackNeeded = false,
         .queued = 1,
         .wakeUps = 1,
         .countAck = 1,
         .state = CommandState::WAITING}}},
      {"cancelled while waiting: cancellation acknowledged and stored, not queued again",
       {{.polled = visible,
         .ackNeeded = true,
         .acksSent = 1,
         .queued = 1,
         .wakeUps = 1,
         .countAck = 1,
         .delivery = DeliveryState::ACK,
         .state = CommandState::WAITING},
        {.polled = cancelled,
         .ackNeeded = true,
         .acksSent = 1,
         .queued = 1,
         .countAck = 1,
         .countCancelAck = 1,
         .delivery = DeliveryState::ACK_CANCEL,
         .requestedCancel = true,
         .state = CommandState::WAITING}}},
      {"cancelled while running: the process is cancelled once",
       {{.polled = visible,
         .ackNeeded = true,
         .acksSent = 1,
         .queued = 1,
         .wakeUps = 1,
         .countAck = 1,
         .delivery = DeliveryState::ACK,
         .state = CommandState::WAITING},
        {.polled = cancelled,
         .running = true,
         .ackNeeded = true,
         .acksSent = 1,
         .queued = 1,
         .countAck = 1,
         .countCancelAck = 1,
         .delivery = DeliveryState::ACK_CANCEL,
         .requestedCancel = true,
         .state = CommandState::WAITING,
         .cancels = 1,
         .log = "canceling command zrid1.cmd.a "},
        {.polled = cancelled,
         .ackNeeded = false,
         .queued = 1,
         .countAck = 1,
         .countCancelAck = 1,
         .delivery = DeliveryState::ACK_CANCEL,
         .requestedCancel = true,
         .state = CommandState::WAITING,
         .cancels = 1,
         .log = "command zrid1.cmd.a cancellation has already been acked 1 times"}}},
      {"cancelled before it was ever seen: cancellation acknowledged, queued",
       {{.polled = cancelled,
         .ackNeeded = true,
         .acksSent = 1,
         .queued = 1,
         .wakeUps = 1,
         .countCancelAck = 1,
         .delivery = DeliveryState::ACK_CANCEL,
         .requestedCancel = true,
         .state = CommandState::WAITING}}},
      {"a cancellation whose acknowledgements keep failing is acknowledged twice",
       {{.polled = cancelled,
         .ackReply = kAck500,
         .ackNeeded = true,
         .failed = true,
         .acksSent = 1,
         .countCancelAck = 1,
         .requestedCancel = true},
        {.polled = cancelled,
         .ackReply = kAck500,
         .ackNeeded = true,
         .failed = true,
         .acksSent = 1,
         .countCancelAck = 2,
         .requestedCancel = true},
        {.polled = cancelled,
         .ackNeeded = false,
         .queued = 1,
         .wakeUps = 1,
         .countCancelAck = 2,
         .requestedCancel = true,
         .state = CommandState::WAITING,
         .log = "command zrid1.cmd.a cancellation has already been acked 2 times"}}},
      {"a cancellation listed as ACKED for a waiting command is still stored",
       {{.polled = visible,
         .ackNeeded = true,
         .acksSent = 1,
         .queued = 1,
         .wakeUps = 1,
         .countAck = 1,
         .delivery = DeliveryState::ACK,
         .state = CommandState::WAITING},
        {.polled = Polled(kId, "ACKED", true),
         .ackNeeded = false,
         .queued = 1,
         .countAck = 1,
         .delivery = DeliveryState::ACK,
         .requestedCancel = true,
         .state = CommandState::WAITING}}},
      {"an unknown delivery state counts as VISIBLE",
       {{.polled = Polled(kId, "DELIVERED"),
         .ackReply = kAck500,
         .ackNeeded = true,
         .failed = true,
         .acksSent = 1,
         .countAck = 1,
         .delivery = DeliveryState::VISIBLE}}},
      {"EXPIRED is kept as the delivery state until an acknowledgement succeeds",
       {{.polled = Polled(kId, "EXPIRED"),
         .ackReply = kAck500,
         .ackNeeded = true,
         .failed = true,
         .acksSent = 1,
         .countAck = 1,
         .delivery = DeliveryState::EXPIRED}}},
      {"a record without isCanceled is a normal command",
       {{.polled = Polled(kId, "VISIBLE", std::nullopt),
         .ackNeeded = true,
         .acksSent = 1,
         .queued = 1,
         .wakeUps = 1,
         .countAck = 1,
         .delivery = DeliveryState::ACK,
         .state = CommandState::WAITING}}},
  };
}

// Each scenario gets its own deps and scheduler. acksBefore carries the client's total across
// steps, so each step checks only the acknowledgements it added.
TEST(HandlersScenarioTest, OneCommandOverSeveralPolls) {
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    auto deps = std::make_shared<FakeDeps>();
    auto scheduler = newCmdScheduler(deps, NoExecution());
    int cancels = 0;
    size_t acksBefore = 0;
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("listing " + std::to_string(i + 1));
      // Created inside the loop, so a step's log expectation is checked against what was logged
      // while that step ran.
      testing_util::LogCapture log;
      // Supplies this step's answer in case an acknowledgement is sent; steps that expect no
      // acknowledgement push it too.
      deps->internalClient->Push(step.ackReply);
      // Gives the scheduler a cancel function for kId, as a running process would, so
      // cancelHandler's takeCancel finds it. Later steps do not register it again, which is why
      // cancels stays at 1 in the running scenario.
      if (step.running) scheduler->putCancel(kId, [&cancels] { ++cancels; });
      // The scheduler's wake-up counter is cumulative, so the step's wake-ups are taken as a
      // difference.
      const uint64_t wakeUpsBefore = scheduler->wakeUpsGiven();

      HandleResult result = handleCommand(*deps, *scheduler, step.polled, *deps->internalClient,
                                          {kCompartmentId, kInstanceId});

      EXPECT_EQ(result.ackNeeded, step.ackNeeded);
      // Only whether an error came back is compared, not its code or message.
      EXPECT_EQ(!result.error.ok(), step.failed) << result.error;
      auto acks = deps->internalClient->Acks();
      // ASSERT rather than EXPECT: with a wrong count, the per-step slices taken in later steps
      // would no longer line up.
      ASSERT_EQ(acks.size() - acksBefore, static_cast<size_t>(step.acksSent));
      for (size_t a = acksBefore; a < acks.size(); ++a) {
        EXPECT_EQ(acks[a].request.InstanceAgentCommandId, kId);
        EXPECT_EQ(acks[a].request.AckInstanceAgentCommandDetails.InstanceId, kInstanceId);
        // ackCommand copies polled.IsCanceled as it is, so a record without isCanceled sends an
        // empty flag rather than false.
        EXPECT_EQ(acks[a].request.AckInstanceAgentCommandDetails.IsAckForCancel,
                  step.polled.IsCanceled);
        EXPECT_FALSE(acks[a].request.ZvkRetryToken.has_value()) << "the client makes the token";
      }
      acksBefore = acks.size();
      // `queued` is the total number of entries, so a command listed again must still leave
      // exactly one.
      EXPECT_EQ(deps->Queue().size(), static_cast<size_t>(step.queued));
      EXPECT_EQ(scheduler->wakeUpsGiven() - wakeUpsBefore, static_cast<uint64_t>(step.wakeUps));

      store::CommandHeader h = deps->Stored(kId);
      EXPECT_EQ(h.countack(), step.countAck);
      EXPECT_EQ(h.countcancelack(), step.countCancelAck);
      EXPECT_EQ(h.deliverystate(), step.delivery);
      EXPECT_EQ(h.requestedcancel(), step.requestedCancel);
      EXPECT_EQ(h.commandstate(), step.state);
      // Every listing carries the same creation time, and toCommandHeaderProto stores its unix
      // seconds here; the value must survive each later update of the header.
      EXPECT_EQ(h.backendsequencenumber(), 1714557600);
      EXPECT_TRUE(h.has_timereceived());
      // Only RecordAckAttempt sets timecancelreceived, and it does so while counting a
      // cancellation attempt. In the ACKED cancellation scenario, requestedCancel is true with no
      // such timestamp, because cancelHandler stores only the flag.
      EXPECT_EQ(h.has_timecancelreceived(), step.countCancelAck > 0);
      EXPECT_EQ(cancels, step.cancels);
      if (!step.log.empty()) {
        EXPECT_THAT(log.Containing(step.log), ::testing::Not(IsEmpty())) << step.log;
      }
    }
    // Every acknowledgement waited a whole number of seconds from 1 to 9 first.
    auto sleeps = deps->sleeper.Sleeps();
    // Each acknowledgement sent, failed ones included, slept once first; no scenario stops during
    // the jitter, so sleeps and acknowledgements match one for one.
    EXPECT_EQ(sleeps.size(), acksBefore);
    for (auto d : sleeps) {
      EXPECT_GE(d, std::chrono::seconds(1));
      EXPECT_LE(d, std::chrono::seconds(9));
      EXPECT_EQ(d % std::chrono::seconds(1), base::Duration::zero());
    }
  }
}

TEST_F(HandlersTest, HeaderMadeFromThePolledRecord) {
  // After this advance, timereceived is the fake clock's start plus 7 seconds (1700000007 below).
  // That shows the header takes `now` for it, not the record's creation time.
  deps_->fakeClock.Advance(std::chrono::seconds(7));
  store::CommandHeader h =
      toCommandHeaderProto(Polled(kId, "PENDING", true), deps_->fakeClock.Now());
  EXPECT_EQ(h.commandid(), kId);
  EXPECT_EQ(h.backendsequencenumber(), 1714557600);
  // A cancelled record sets requestedcancel, but timecancelreceived stays unset until an
  // acknowledgement attempt records it.
  EXPECT_TRUE(h.requestedcancel());
  EXPECT_EQ(h.commandstate(), CommandState::ACCEPTED);
  // PENDING stays PENDING even when cancelled; toDeliveryState looks at the cancel flag only for
  // "ACKED".
  EXPECT_EQ(h.deliverystate(), DeliveryState::PENDING);
  EXPECT_EQ(h.timereceived().seconds(), 1700000007);
  EXPECT_FALSE(h.has_timecancelreceived());
  // A zero sum shows that each counter and the sequence start at zero in a new header.
  EXPECT_EQ(h.countack() + h.countcancelack() + h.countruns() + h.autosequenceid(), 0);

  EXPECT_EQ(toDeliveryState("ACKED", true), DeliveryState::ACK_CANCEL);
  EXPECT_EQ(toDeliveryState("ACKED", false), DeliveryState::ACK);
  EXPECT_EQ(toDeliveryState("EXPIRED", false), DeliveryState::EXPIRED);
  // With any state other than ACKED, the cancel flag is ignored.
  EXPECT_EQ(toDeliveryState("VISIBLE", true), DeliveryState::VISIBLE);
  EXPECT_EQ(toDeliveryState("", false), DeliveryState::VISIBLE);
}

// With no reply pushed, the fake answers status 200 with request id "rid-200", as the expected
// line shows. "took: 0s" holds because the fake clock's monotonic time does not move during the
// call.
TEST_F(HandlersTest, AcknowledgementLogsItsAnswer) {
  testing_util::LogCapture log;
  AckResult ok = ackCommand(*deps_, *deps_->internalClient, Polled(kId), kInstanceId);
  EXPECT_TRUE(ok.error.ok());
  EXPECT_TRUE(ok.sent);
  EXPECT_THAT(log.Containing("acked info: zrid1.cmd.a, forCancel: false status: 200; took: 0s; "
                             "with zvk-request-id:rid-200; "),
              ElementsAre(::testing::_));

  // A client error makes ackCommand log "failed to ack info" and return early with sent true; the
  // 2xx status check is never reached.
  deps_->internalClient->Push({ServiceFailure(404), 404});
  AckResult failed =
      ackCommand(*deps_, *deps_->internalClient, Polled(kId, "VISIBLE", true), kInstanceId);
  EXPECT_FALSE(failed.error.ok());
  EXPECT_THAT(log.Containing("failed to ack info: zrid1.cmd.a took: 0s, Service error:Code404"),
              ElementsAre(::testing::_));
}

// The signal is closed before handling, so ackCommand returns CancelledError right after the
// jitter sleep and before beforeSend. recordAttempt never runs and no header is put. headerRefused
// stays false, so ackHandler returns ackNeeded true with the error, and handleCommand stops before
// cancel and submit.
TEST_F(HandlersTest, StopDuringTheJitterSendsNothingAndCountsNoAttempt) {
  deps_->stopping_->Close();
  HandleResult result = Handle(Polled(kId));
  EXPECT_TRUE(result.ackNeeded);
  EXPECT_EQ(result.error.message(), "context canceled");
  EXPECT_THAT(deps_->internalClient->Acks(), IsEmpty());
  // A new command is stored with its first attempt: an acknowledgement never sent is no
  // attempt, and the command, still listed by the service, comes back in the next poll.
  auto stored = deps_->store->CommandGet(kId);
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_FALSE(stored->has_value()) << "an acknowledgement never sent is no attempt";
  EXPECT_THAT(deps_->Queue(), IsEmpty());
}

// The first, failed listing stores a header with countack 1. The stop again returns before
// beforeSend, so the second listing's attempt is never recorded and the count does not reach 2.
TEST_F(HandlersTest, StopDuringTheJitterCountsNoAttemptOnAStoredHeader) {
  deps_->internalClient->Push(kAck500);
  ASSERT_FALSE(Handle(Polled(kId)).error.ok());
  ASSERT_EQ(deps_->Stored(kId).countack(), 1);
  deps_->stopping_->Close();
  HandleResult result = Handle(Polled(kId));
  EXPECT_TRUE(result.ackNeeded);
  EXPECT_EQ(result.error.message(), "context canceled");
  EXPECT_EQ(deps_->Stored(kId).countack(), 1) << "an acknowledgement never sent is no attempt";
  EXPECT_THAT(deps_->Queue(), IsEmpty());
}

// The raw value cannot be decoded, so persistHandler's CommandGet fails and the chain ends with
// ackNeeded false, before any acknowledgement, queueing or wake-up.
TEST_F(HandlersTest, UnreadableStoredHeaderSkipsTheCommandAndKeepsTheValue) {
  testing_util::LogCapture log;
  deps_->store->SetRawValue(store::MemoryStore::Bucket::kCommand, kId, "{not json");
  const uint64_t wakeUps = scheduler_->wakeUpsGiven();
  HandleResult result = Handle(Polled(kId));
  EXPECT_FALSE(result.ackNeeded);
  EXPECT_EQ(result.error.code(), absl::StatusCode::kDataLoss);
  EXPECT_THAT(log.Containing("failed to check command in command bucket err decode command header"),
              ElementsAre(::testing::_));
  EXPECT_THAT(deps_->internalClient->Acks(), IsEmpty());
  EXPECT_THAT(deps_->Queue(), IsEmpty());
  EXPECT_EQ(scheduler_->wakeUpsGiven(), wakeUps);
  // Nothing was overwritten: the value is still there for someone to look at.
  EXPECT_EQ(deps_->store->CommandGet(kId).status().code(), absl::StatusCode::kDataLoss);
}

// With writes refused, recordAttempt's CommandPut fails inside ackCommand before the request. No
// acknowledgement is sent, headerRefused makes ackNeeded false, and once writes resume the next
// listing goes through the whole chain.
TEST_F(HandlersTest, LockedStoreForANewCommandSkipsItUntilTheNextPoll) {
  testing_util::LogCapture log;
  deps_->store->FailWrites(absl::UnavailableError("database is locked"));
  HandleResult result = Handle(Polled(kId));
  EXPECT_FALSE(result.ackNeeded);
  EXPECT_FALSE(result.error.ok());
  EXPECT_THAT(log.Containing("failed to new command put zrid1.cmd.a with err: database is locked"),
              ElementsAre(::testing::_));
  EXPECT_THAT(deps_->internalClient->Acks(), IsEmpty()) << "no acknowledgement before the header";

  deps_->store->FailWrites(absl::OkStatus());
  result = Handle(Polled(kId));
  EXPECT_TRUE(result.ackNeeded);
  EXPECT_TRUE(result.error.ok()) << result.error;
  EXPECT_THAT(deps_->Queue(), ElementsAre(kId));
}

// onAck runs while the fake client handles the request. The snapshot shows the attempt already
// stored (countack 1) with the state still ACCEPTED; WAITING comes only from queueCommand's
// transaction after the answer.
TEST_F(HandlersTest, AttemptIsStoredBeforeTheAcknowledgementIsSent) {
  // An agent ending while the acknowledgement is under way must find the attempt after its
  // restart: the service may already count the command as delivered.
  store::CommandHeader duringSend;
  deps_->internalClient->onAck = [&](const ia::AckInstanceAgentCommandRequest&) {
    duringSend = deps_->Stored(kId);
  };
  ASSERT_TRUE(Handle(Polled(kId)).error.ok());
  EXPECT_EQ(duringSend.countack(), 1);
  EXPECT_EQ(duringSend.commandstate(), CommandState::ACCEPTED);
  EXPECT_EQ(deps_->Stored(kId).commandstate(), CommandState::WAITING);
}

// On the second listing, UpdateStored fails inside recordAttempt, so ackCommand returns unsent and
// the stored countack stays 1. Once writes resume, the third listing sends the second
// acknowledgement, which sets ACK and queues. The fourth finds ACK and a WAITING state and changes
// nothing.
TEST_F(HandlersTest, AcknowledgementIsNotSentWhenItsAttemptCannotBeStored) {
  // A first, failed acknowledgement leaves a stored header.
  deps_->internalClient->Push(kAck500);
  ASSERT_FALSE(Handle(Polled(kId)).error.ok());

  testing_util::LogCapture log;
  deps_->store->FailWrites(absl::UnavailableError("database is locked"));
  HandleResult result = Handle(Polled(kId));
  EXPECT_TRUE(result.ackNeeded);
  EXPECT_FALSE(result.error.ok());
  EXPECT_THAT(log.Containing("failed to persist ack info zrid1.cmd.a, err:database is locked"),
              ElementsAre(::testing::_));
  EXPECT_THAT(deps_->internalClient->Acks(), SizeIs(1)) << "only the first one was sent";
  EXPECT_EQ(deps_->Stored(kId).countack(), 1);

  // The store is back: the command is acknowledged and queued, once.
  deps_->store->FailWrites(absl::OkStatus());
  EXPECT_TRUE(Handle(Polled(kId)).error.ok());
  EXPECT_TRUE(Handle(Polled(kId)).error.ok());
  EXPECT_THAT(deps_->internalClient->Acks(), SizeIs(2));
  EXPECT_THAT(deps_->Queue(), ElementsAre(kId));
  EXPECT_EQ(deps_->Stored(kId).deliverystate(), DeliveryState::ACK);
}

// The store starts refusing writes only after the request is out, so the attempt is already stored
// but queueCommand's deferred transaction fails. The chain returns ResourceExhausted, requests
// recovery and still wakes the scheduler; the header stays ACCEPTED. Both submit log lines are
// expected on this failure path.
TEST_F(HandlersTest, AcknowledgedCommandThatCannotBeQueuedIsQueuedLaterWithoutBeingListedAgain) {
  testing_util::LogCapture log;
  // The service takes the acknowledgement; then the store refuses the queueing.
  deps_->internalClient->onAck = [&](const ia::AckInstanceAgentCommandRequest&) {
    deps_->store->FailWrites(absl::ResourceExhaustedError("database or disk is full"));
  };
  const uint64_t wakeUps = scheduler_->wakeUpsGiven();
  HandleResult result = Handle(Polled(kId));
  EXPECT_TRUE(result.ackNeeded);
  EXPECT_EQ(result.error.code(), absl::StatusCode::kResourceExhausted) << result.error;
  EXPECT_THAT(deps_->internalClient->Acks(), SizeIs(1));
  EXPECT_THAT(log.Containing("failed to submit command zrid1.cmd.a in waiting bucket err:database "
                             "or disk is full "),
              ElementsAre(::testing::_));
  EXPECT_THAT(log.Containing("Submitted command zrid1.cmd.a in waiting bucket sequence:0 "),
              ElementsAre(::testing::_));
  EXPECT_EQ(scheduler_->wakeUpsGiven(), wakeUps + 1) << "the wake-up is given after a failure too";
  EXPECT_EQ(deps_->Stored(kId).commandstate(), CommandState::ACCEPTED);

  // The service never lists it again; once the store takes writes, the scheduler queues it.
  deps_->store->FailWrites(absl::OkStatus());
  // recover() queues the stored ACCEPTED command; the second call below checks that it does not
  // add a second entry.
  scheduler_->recover();
  EXPECT_THAT(deps_->Queue(), ElementsAre(kId));
  scheduler_->recover();
  EXPECT_THAT(deps_->Queue(), ElementsAre(kId)) << "queued once";
}

}  // namespace
}  // namespace tolvex::plugin
