// Behaviour of CmdStore's database half, run against every engine (SQLite and in-memory).
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "plugins/tolvex/store/test_util.h"
#include "testing_util/temp_dir.h"

namespace tolvex::store {
namespace {

using fakes::Backend;
using google::protobuf::util::MessageDifferencer;
using testing_util::TempDir;
using Bucket = MemoryStore::Bucket;

// A header in its initial ACCEPTED state, with a backend sequence number and a received time so
// its stored text is not nearly empty.
CommandHeader NewHeader(const std::string& id) {
  CommandHeader h;
  h.set_commandid(id);
  h.set_backendsequencenumber(1690000000);
  h.mutable_timereceived()->set_seconds(1690000001);
  return h;
}

// Compares messages with MessageDifferencer. On a mismatch it prints both sides as compact text.
MATCHER_P(EqualsProto, expected, "equals " + cmdproto::CompactText(expected)) {
  *result_listener << "is " << cmdproto::CompactText(arg);
  return MessageDifferencer::Equals(arg, expected);
}

// The fake clock starts at 1700000000 s plus 250 ns so that tests can check both seconds and nanos
// of timeUpdated. It moves only when a test advances it.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { store_ = GetParam().open(dir_.path(), clock_); }

  // Returns the new sequence number, or 0 after recording a test failure. 0 never clashes because
  // the store's numbering starts at 1.
  uint64_t Queue(const std::string& id) {
    CommandHeader h = NewHeader(id);
    auto seq = store_->CommandWaitingPut(h);
    EXPECT_TRUE(seq.ok()) << seq.status();
    return seq.value_or(0);
  }

  // The command ids of the first n queue entries in queue order; empty, with a recorded failure,
  // when the read fails.
  std::vector<std::string> BatchIds(int n) {
    auto batch = store_->CommandWaitingGetBatch(n);
    EXPECT_TRUE(batch.ok()) << batch.status();
    std::vector<std::string> ids;
    for (const auto& h : batch.value_or(std::vector<CommandHeader>{})) ids.push_back(h.commandid());
    return ids;
  }

  // Writes a raw value straight into a bucket through the backend's own hook, bypassing the
  // store's encoding, so tests can plant values that do not decode.
  void Plant(Bucket bucket, const std::string& key, const std::string& value) {
    GetParam().plant(*store_, dir_.path(), bucket, key, value);
  }

  TempDir dir_;
  base::FakeClock clock_{
      base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(250))};
  std::unique_ptr<CmdStore> store_;
};

// The first command queued on a fresh store gets 1. The caller's header is changed in place to
// that number, WAITING and the clock's now (seconds 1700000000, nanos 250).
TEST_P(StoreTest, QueueingSetsTheHeaderAndStoresItInBothBuckets) {
  CommandHeader h = NewHeader("zrid1.cmd.a");
  auto seq = store_->CommandWaitingPut(h);
  ASSERT_TRUE(seq.ok()) << seq.status();
  EXPECT_EQ(*seq, 1u);
  EXPECT_EQ(h.autosequenceid(), 1);
  EXPECT_EQ(h.commandstate(), CommandState::WAITING);
  EXPECT_EQ(h.timeupdated().seconds(), 1700000000);
  EXPECT_EQ(h.timeupdated().nanos(), 250);

  auto current = store_->CommandGet("zrid1.cmd.a");
  ASSERT_TRUE(current.ok() && current->has_value()) << current.status();
  EXPECT_THAT(**current, EqualsProto(h));
  auto entry = store_->CommandWaitingGet(1);
  ASSERT_TRUE(entry.ok() && entry->has_value()) << entry.status();
  EXPECT_THAT(**entry, EqualsProto(h));

  // The queue entry is a snapshot: later header writes do not reach it.
  clock_.Advance(std::chrono::seconds(3));
  h.set_commandstate(CommandState::IN_PROGRESS);
  // CommandPut stamps timeUpdated again, so after the 3 s advance the header reads 1700000003. The
  // queue entry keeps the WAITING copy made when it was queued.
  ASSERT_TRUE(store_->CommandPut(h).ok());
  EXPECT_EQ((*store_->CommandGet("zrid1.cmd.a"))->commandstate(), CommandState::IN_PROGRESS);
  EXPECT_EQ((*store_->CommandGet("zrid1.cmd.a"))->timeupdated().seconds(), 1700000003);
  EXPECT_EQ((*store_->CommandWaitingGet(1))->commandstate(), CommandState::WAITING);
}

// Deleting 1 and 2 leaves c (3) in the queue, and d then gets 4. Emptying the queue and queuing e
// gives 5, so the counter never goes back.
TEST_P(StoreTest, SequenceNumbersAreNeverReusedAfterDeletes) {
  EXPECT_EQ(Queue("a"), 1u);
  EXPECT_EQ(Queue("b"), 2u);
  EXPECT_EQ(Queue("c"), 3u);
  ASSERT_TRUE(store_->CommandWaitingDelete(1).ok());
  ASSERT_TRUE(store_->CommandWaitingDelete(2).ok());
  EXPECT_EQ(Queue("d"), 4u);
  EXPECT_EQ(BatchIds(5), (std::vector<std::string>{"c", "d"}));
  // Emptying the queue does not reset the counter either.
  ASSERT_TRUE(store_->CommandWaitingDelete(3).ok());
  ASSERT_TRUE(store_->CommandWaitingDelete(4).ok());
  EXPECT_EQ(Queue("e"), 5u);
}

TEST_P(StoreTest, BatchReadsFollowArrivalOrder) {
  EXPECT_TRUE(BatchIds(5).empty());
  // 260 entries: past 255 a key with a wrong byte order would sort out of arrival order.
  constexpr int kQueued = 260;
  for (int i = 1; i <= kQueued; ++i) Queue("cmd" + std::to_string(i));
  const struct {
    int n;
    int want;
  } cases[] = {{5, 5}, {1, 1}, {0, 0}, {-1, 0}, {kQueued, kQueued}, {kQueued + 40, kQueued}};
  for (const auto& c : cases) {
    auto batch = store_->CommandWaitingGetBatch(c.n);
    ASSERT_TRUE(batch.ok()) << batch.status();
    ASSERT_EQ(static_cast<int>(batch->size()), c.want) << "n=" << c.n;
    for (int i = 0; i < c.want; ++i) {
      // autoSequenceId i+1 at index i shows that entries come back in numeric key order, across
      // the 255/256 byte boundary as well.
      EXPECT_EQ((*batch)[i].autosequenceid(), i + 1) << "n=" << c.n;
      EXPECT_EQ((*batch)[i].commandid(), "cmd" + std::to_string(i + 1));
    }
  }
}

// A missing key is an OK result holding nullopt rather than NotFound; only UpdateHeader and
// UpdateCommand report NotFound.
TEST_P(StoreTest, MissingKeysAreNoneWithoutError) {
  auto h = store_->CommandGet("zrid1.cmd.never");
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h->has_value());
  auto w = store_->CommandWaitingGet(42);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->has_value());
  auto r = store_->CommandRunGet("zrid1.cmd.never");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // Deleting twice, and deleting what never was, both succeed.
  const uint64_t seq = Queue("a");
  EXPECT_TRUE(store_->CommandWaitingDelete(seq).ok());
  EXPECT_TRUE(store_->CommandWaitingDelete(seq).ok());
  EXPECT_TRUE(store_->CommandWaitingDelete(999).ok());
  EXPECT_FALSE(store_->CommandWaitingGet(seq)->has_value());
}

// Only the id is set, so every other key is omitted from the stored text. It must still decode to
// ACCEPTED, VISIBLE, zero counters and no timeReceived.
TEST_P(StoreTest, ZeroValuedHeaderReadsBackWithZeroValues) {
  CommandHeader h;
  h.set_commandid("zrid1.cmd.zero");
  ASSERT_TRUE(store_->CommandPut(h).ok());
  auto back = store_->CommandGet("zrid1.cmd.zero");
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->commandstate(), CommandState::ACCEPTED);
  EXPECT_EQ((*back)->deliverystate(), DeliveryState::VISIBLE);
  EXPECT_EQ((*back)->countack() + (*back)->countcancelack() + (*back)->countruns(), 0);
  EXPECT_FALSE((*back)->has_timereceived());
  EXPECT_THAT(**back, EqualsProto(h));  // including the timeUpdated that CommandPut set
}

// CommandAck changes the caller's header in place as well as the stored one.
TEST_P(StoreTest, CommandAckStoresAck) {
  CommandHeader h = NewHeader("a");
  ASSERT_TRUE(store_->CommandAck(h).ok());
  EXPECT_EQ(h.deliverystate(), DeliveryState::ACK);
  EXPECT_EQ((*store_->CommandGet("a"))->deliverystate(), DeliveryState::ACK);
}

// Each write keyed by command id refuses an empty id with InvalidArgument, and the refused
// queueing leaves the queue empty.
TEST_P(StoreTest, EmptyCommandIdIsRefused) {
  CommandHeader h;
  EXPECT_EQ(store_->CommandPut(h).code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(store_->CommandWaitingPut(h).status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(store_->CommandRunPut("", "{}").code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(BatchIds(5).empty());
}

// Run records come back as the exact text stored, null members included. A value that is not JSON
// is refused, and the previous record stays.
TEST_P(StoreTest, RunRecordRoundTrip) {
  const std::string first =
      R"({"InstanceAgentCommandId":"a","lifecycleState":"IN_PROGRESS","outputContent":)"
      R"({"outputType":"TEXT","exitCode":0},"instanceId":null,"ZvkRequestId":null,)"
      R"("IfMatch":null,"ZvkRetryToken":null})";
  ASSERT_TRUE(store_->CommandRunPut("a", first).ok());
  EXPECT_EQ(**store_->CommandRunGet("a"), first);
  ASSERT_TRUE(store_->CommandRunPut("a", R"({"lifecycleState":"SUCCEEDED"})").ok());
  EXPECT_EQ(**store_->CommandRunGet("a"), R"({"lifecycleState":"SUCCEEDED"})");
  EXPECT_EQ(store_->CommandRunPut("a", "not json").code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(**store_->CommandRunGet("a"), R"({"lifecycleState":"SUCCEEDED"})");
}

// An absent header gives NotFound before `change` can run. On success timeUpdated becomes the
// clock's time after the 10 s advance, 1700000010, and the returned header equals the stored one.
TEST_P(StoreTest, UpdateHeaderChangesAndStoresInOneStep) {
  EXPECT_EQ(store_->UpdateHeader("absent", [](CommandHeader&) { return absl::OkStatus(); })
                .status()
                .code(),
            absl::StatusCode::kNotFound);

  CommandHeader h = NewHeader("a");
  ASSERT_TRUE(store_->CommandPut(h).ok());
  clock_.Advance(std::chrono::seconds(10));
  auto updated = store_->UpdateHeader("a", [](CommandHeader& cur) {
    cur.set_countruns(cur.countruns() + 1);
    cur.set_commandstate(CommandState::IN_PROGRESS);
    return absl::OkStatus();
  });
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->countruns(), 1);
  EXPECT_EQ(updated->timeupdated().seconds(), 1700000010);
  EXPECT_THAT(**store_->CommandGet("a"), EqualsProto(*updated));
}

// Neither an error returned by `change` nor a change of commandId may store anything. The header
// under a must stay as it was, and nothing must appear under b.
TEST_P(StoreTest, FailedUpdateHeaderChangesNothing) {
  CommandHeader h = NewHeader("a");
  ASSERT_TRUE(store_->CommandPut(h).ok());
  const CommandHeader before = **store_->CommandGet("a");

  auto refused = store_->UpdateHeader("a", [](CommandHeader& cur) {
    cur.set_countruns(9);
    return absl::AbortedError("changed my mind");
  });
  EXPECT_EQ(refused.status(), absl::AbortedError("changed my mind"));

  auto renamed = store_->UpdateHeader("a", [](CommandHeader& cur) {
    cur.set_commandid("b");
    return absl::OkStatus();
  });
  EXPECT_EQ(renamed.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_FALSE(store_->CommandGet("b")->has_value());
  EXPECT_THAT(**store_->CommandGet("a"), EqualsProto(before));
}

// Store calls made from inside `change` must fail with FailedPrecondition instead of waiting for
// the transaction that is running them. The outer update still commits its countAck, while the
// inner put of b stores nothing.
TEST_P(StoreTest, StoreCallFromInsideUpdateHeaderFailsInsteadOfDeadlocking) {
  CommandHeader h = NewHeader("a");
  ASSERT_TRUE(store_->CommandPut(h).ok());
  absl::Status inner_get, inner_put;
  auto updated = store_->UpdateHeader("a", [&](CommandHeader& cur) {
    inner_get = store_->CommandGet("a").status();
    CommandHeader other = NewHeader("b");
    inner_put = store_->CommandPut(other);
    cur.set_countack(1);
    return absl::OkStatus();
  });
  EXPECT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(inner_get.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(inner_put.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ((*store_->CommandGet("a"))->countack(), 1);
  EXPECT_FALSE(store_->CommandGet("b")->has_value());
}

// A planted header that is not valid JSON gives DataLoss on a plain read and on UpdateHeader
// alike.
TEST_P(StoreTest, CorruptValuesGiveDecodingErrors) {
  Plant(Bucket::kCommand, "bad", "{\"commandId\": tru");
  auto get = store_->CommandGet("bad");
  EXPECT_EQ(get.status().code(), absl::StatusCode::kDataLoss) << get.status();
  auto upd = store_->UpdateHeader("bad", [](CommandHeader&) { return absl::OkStatus(); });
  EXPECT_EQ(upd.status().code(), absl::StatusCode::kDataLoss);

  EXPECT_EQ(Queue("a"), 1u);
  EXPECT_EQ(Queue("b"), 2u);
  // A well-formed JSON object whose commandId is a number, so only the header decoding, not the
  // JSON parse, rejects it.
  Plant(Bucket::kWaiting, SequenceKey(2), R"({"commandId":7})");
  EXPECT_EQ(Queue("c"), 3u);
  EXPECT_EQ(BatchIds(1), (std::vector<std::string>{"a"}));  // stops before the bad entry
  // Reading past entry 2 fails the whole batch rather than returning the entries before it.
  EXPECT_EQ(store_->CommandWaitingGetBatch(5).status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(store_->CommandWaitingGet(2).status().code(), absl::StatusCode::kDataLoss);
  // Removing the bad entry lets the queue move again.
  ASSERT_TRUE(store_->CommandWaitingDelete(2).ok());
  EXPECT_EQ(BatchIds(5), (std::vector<std::string>{"a", "c"}));

  // Run records must read back as JSON objects, so raw bytes give DataLoss.
  Plant(Bucket::kCommandRun, "r", "\x01\x02");
  EXPECT_EQ(store_->CommandRunGet("r").status().code(), absl::StatusCode::kDataLoss);
}

// Two refused transactions come first: one where `change` returns an error, and one with a process
// record that is not JSON. They must leave the header, run record and process record untouched.
// The successful one then stores all three together with timeUpdated at 1700000003.
TEST_P(StoreTest, UpdateCommandWritesHeaderRunAndProcessTogetherOrNotAtAll) {
  CommandHeader h = NewHeader("a");
  ASSERT_TRUE(store_->CommandPut(h).ok());
  ASSERT_TRUE(store_->CommandRunPut("a", R"({"lifecycleState":"IN_PROGRESS"})").ok());

  auto refused = store_->UpdateCommand("a", [](CmdStore::CommandTxn& txn) {
    txn.header.set_commandstate(CommandState::SUCCEEDED);
    txn.runRecord = R"({"lifecycleState":"SUCCEEDED"})";
    txn.processRecord = R"({"picks":1})";
    return absl::AbortedError("no");
  });
  EXPECT_EQ(refused.status(), absl::AbortedError("no"));
  auto notJson = store_->UpdateCommand("a", [](CmdStore::CommandTxn& txn) {
    txn.header.set_commandstate(CommandState::SUCCEEDED);
    txn.processRecord = "picks=1";
    return absl::OkStatus();
  });
  EXPECT_EQ(notJson.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ((*store_->CommandGet("a"))->commandstate(), CommandState::ACCEPTED);
  EXPECT_EQ(**store_->CommandRunGet("a"), R"({"lifecycleState":"IN_PROGRESS"})");
  EXPECT_FALSE(store_->CommandProcessGet("a")->has_value());

  clock_.Advance(std::chrono::seconds(3));
  auto done = store_->UpdateCommand("a", [](CmdStore::CommandTxn& txn) {
    // `change` receives the records exactly as stored, with no process record yet.
    EXPECT_EQ(txn.runRecord, R"({"lifecycleState":"IN_PROGRESS"})");
    EXPECT_FALSE(txn.processRecord.has_value());
    txn.header.set_commandstate(CommandState::SUCCEEDED);
    txn.runRecord = R"({"lifecycleState":"SUCCEEDED"})";
    txn.processRecord = R"({"picks":1})";
    return absl::OkStatus();
  });
  ASSERT_TRUE(done.ok()) << done.status();
  EXPECT_FALSE(done->queued);
  EXPECT_EQ(done->header.timeupdated().seconds(), 1700000003);
  EXPECT_THAT(**store_->CommandGet("a"), EqualsProto(done->header));
  EXPECT_EQ(**store_->CommandRunGet("a"), R"({"lifecycleState":"SUCCEEDED"})");
  EXPECT_EQ(**store_->CommandProcessGet("a"), R"({"picks":1})");
  EXPECT_EQ(store_->UpdateCommand("absent", [](CmdStore::CommandTxn&) { return absl::OkStatus(); })
                .status()
                .code(),
            absl::StatusCode::kNotFound);
}

// first already holds 1, so queueing a through UpdateCommand gives it 2 and WAITING. The second
// call finds the header no longer ACCEPTED, so queued is false and no entry is added. The counter
// is untouched, which is why next gets 3.
TEST_P(StoreTest, UpdateCommandQueuesAnAcceptedCommandOnce) {
  EXPECT_EQ(Queue("first"), 1u);
  CommandHeader h = NewHeader("a");
  ASSERT_TRUE(store_->CommandPut(h).ok());
  auto queueIt = [&] {
    return store_->UpdateCommand("a", [](CmdStore::CommandTxn& txn) {
      txn.header.set_deliverystate(DeliveryState::ACK);
      txn.queue = true;
      return absl::OkStatus();
    });
  };
  auto first = queueIt();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_TRUE(first->queued);
  EXPECT_EQ(first->header.autosequenceid(), 2);
  EXPECT_EQ(first->header.commandstate(), CommandState::WAITING);
  EXPECT_THAT(**store_->CommandWaitingGet(2), EqualsProto(first->header));
  // Already queued: the second request changes the header but adds no entry.
  auto second = queueIt();
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_FALSE(second->queued);
  EXPECT_EQ(BatchIds(5), (std::vector<std::string>{"first", "a"}));
  EXPECT_EQ(Queue("next"), 3u);
}

// b and a are ACCEPTED, queued is WAITING and done is FAILED. Only a and b are listed, in id order
// even though b was stored first.
TEST_P(StoreTest, ListAcceptedFindsOnlyCommandsNeverQueued) {
  for (const char* id : {"b", "a"}) {
    CommandHeader h = NewHeader(id);
    ASSERT_TRUE(store_->CommandPut(h).ok());
  }
  Queue("queued");
  CommandHeader done = NewHeader("done");
  done.set_commandstate(CommandState::FAILED);
  ASSERT_TRUE(store_->CommandPut(done).ok());
  auto accepted = store_->CommandListAccepted();
  ASSERT_TRUE(accepted.ok()) << accepted.status();
  std::vector<std::string> ids;
  for (const auto& a : *accepted) ids.push_back(a.commandid());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

// Entry 2 is replaced by one whose commandId is a number. Setting aside moves exactly that entry,
// after which the batch reads a and c and a second call finds nothing. Numbering goes on at 4.
TEST_P(StoreTest, UndecodableQueueEntriesAreSetAsideAndTheQueueGoesOn) {
  Queue("a");
  Queue("b");
  Queue("c");
  Plant(Bucket::kWaiting, SequenceKey(2), R"({"commandId":7})");
  ASSERT_EQ(store_->CommandWaitingGetBatch(5).status().code(), absl::StatusCode::kDataLoss);
  auto moved = store_->CommandWaitingSetAside();
  ASSERT_TRUE(moved.ok()) << moved.status();
  EXPECT_EQ(*moved, (std::vector<uint64_t>{2}));
  EXPECT_EQ(BatchIds(5), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(store_->CommandWaitingSetAside()->empty());
  EXPECT_EQ(Queue("d"), 4u);
}

TEST_P(StoreTest, QueueEntryIsNeverOverwritten) {
  // A queue entry under the next number can only be there by damage; replacing it would
  // silently drop a command, so queueing fails instead.
  Plant(Bucket::kWaiting, SequenceKey(1), EncodeHeader(NewHeader("planted")));
  CommandHeader h = NewHeader("a");
  EXPECT_FALSE(store_->CommandWaitingPut(h).ok());
  EXPECT_EQ(BatchIds(5), (std::vector<std::string>{"planted"}));
  EXPECT_FALSE(store_->CommandGet("a")->has_value());
}

// Closing twice is allowed. Afterwards reads and writes alike report FailedPrecondition.
TEST_P(StoreTest, OperationsAfterCloseFail) {
  store_->Close();
  store_->Close();
  CommandHeader h = NewHeader("a");
  EXPECT_EQ(store_->CommandPut(h).code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(store_->CommandGet("a").status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(store_->CommandWaitingGetBatch(5).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

// Runs every StoreTest case once per backend, each named after its backend.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::ValuesIn(fakes::AllBackends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolvex::store
