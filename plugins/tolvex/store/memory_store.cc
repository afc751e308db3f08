/*
 * Implements an in-memory command store: five std::maps, all under one mutex, hold headers, queue
 * entries, run records, process records and set-aside entries as encoded text, so decoding faults
 * show up as they would on disk. Every public store method first refuses calls made from inside an
 * UpdateCommand callback, then locks. Reads then check only that the store is open, while writes
 * also return any error injected by FailWrites. Queue numbers come from the counter sequence_,
 * capped at INT32_MAX so they fit the int32 autoSequenceId. UpdateCommand copies a command's
 * records into a CommandTxn, runs the caller's change on it, optionally queues it, and writes
 * everything back under the same lock.
 */
#include "plugins/tolvex/store/memory_store.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "plugins/tolvex/store/callback_guard.h"
#include "plugins/tolvex/store/str.h"

namespace tolvex::store {
namespace {

// A missing key gives an ok, empty optional. A present but undecodable value gives an error
// instead, so callers can tell "absent" from "corrupt".
absl::StatusOr<std::optional<CommandHeader>> Decode(const std::map<std::string, std::string>& m,
                                                    const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::optional<CommandHeader>();
  auto h = DecodeHeader(it->second);
  if (!h.ok()) return h.status();
  return std::optional<CommandHeader>(*std::move(h));
}

// Parsing with a null callback and exceptions off yields a discarded value on malformed input
// instead of throwing. Well-formed arrays, strings or numbers are still rejected, because only an
// object passes.
bool IsJsonObject(std::string_view text) {
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  return !doc.is_discarded() && doc.is_object();
}

absl::Status RequireId(std::string_view commandId) {
  if (commandId.empty()) return absl::InvalidArgumentError("command id required");
  return absl::OkStatus();
}

}  // namespace

MemoryStore::MemoryStore(StateLayout layout, base::Clock& clock)
    : FileBackedStore(std::move(layout)), clock_(clock) {}

absl::Status MemoryStore::CheckOpen() const {
  if (closed_) return absl::FailedPreconditionError("the command store is closed");
  return absl::OkStatus();
}

// fail_writes_ is OkStatus by default, so this returns ok unless FailWrites injected an error.
// That error keeps coming back for every write until OkStatus is set again.
absl::Status MemoryStore::CheckWritable() const {
  if (absl::Status st = CheckOpen(); !st.ok()) return st;
  return fail_writes_;
}

// The timestamp goes onto the caller's header before the lock and the checks, so even a rejected
// put changes its timeUpdated. commandState is stored as the caller left it. The whole entry is
// overwritten, and waiting_ is not touched.
absl::Status MemoryStore::CommandPut(CommandHeader& header) {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  if (absl::Status st = RequireId(header.commandid()); !st.ok()) return st;
  SetTimestamp(header.mutable_timeupdated(), clock_.Now());
  std::lock_guard l(mu_);
  if (absl::Status st = CheckWritable(); !st.ok()) return st;
  commands_[header.commandid()] = EncodeHeader(header);
  return absl::OkStatus();
}

absl::StatusOr<std::optional<CommandHeader>> MemoryStore::CommandGet(std::string_view commandId) {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  std::lock_guard l(mu_);
  if (absl::Status st = CheckOpen(); !st.ok()) return st;
  return Decode(commands_, std::string(commandId));
}

// The caller's header is marked ACK before the put, so it stays marked even if CommandPut then
// fails.
absl::Status MemoryStore::CommandAck(CommandHeader& header) {
  header.set_deliverystate(DeliveryState::ACK);
  return CommandPut(header);
}

absl::StatusOr<CmdStore::CommandTxn> MemoryStore::UpdateCommand(
    std::string_view commandId, const std::function<absl::Status(CommandTxn&)>& change, Sync) {
  // Sync is ignored: both levels behave the same here.
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  std::lock_guard l(mu_);
  if (absl::Status st = CheckWritable(); !st.ok()) return st;
  const std::string key(commandId);
  auto current = Decode(commands_, key);
  if (!current.ok()) return current.status();
  if (!current->has_value()) {
    return absl::NotFoundError(internal::Cat("command ", commandId, " not found in the store"));
  }
  auto find = [&](const std::map<std::string, std::string>& m) {
    auto it = m.find(key);
    return it == m.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  };
  const std::optional<std::string> run = find(runs_);
  const std::optional<std::string> process = find(processes_);
  // The txn holds copies. Nothing in the maps changes until the write-back below, so a change that
  // returns an error leaves the store as it was.
  CommandTxn txn{**std::move(current), run, process};
  {
    // mu_ is still held and is not recursive, so a store call made from inside change would
    // deadlock. The scope makes CheckNotInCallback reject such a call first.
    internal::CallbackScope scope;
    if (absl::Status st = change(txn); !st.ok()) return st;
  }
  // CheckTxn receives the record values that existed before the change, alongside the changed txn.
  if (absl::Status st = CheckTxn(commandId, txn, run, process); !st.ok()) return st;
  // Queueing happens only if the change both asked for it and left the header ACCEPTED.
  txn.queued = txn.queue && txn.header.commandstate() == CommandState::ACCEPTED;
  if (txn.queued) {
    // For example, with sequence_ at 2147483646 the next entry gets 2147483647, the int32 maximum.
    // The attempt after that is refused, and no header is written.
    if (sequence_ >= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return absl::ResourceExhaustedError(
          internal::Cat("sequence of waitingBucket exhausted at ", sequence_));
    }
    txn.header.set_autosequenceid(static_cast<int32_t>(++sequence_));
    txn.header.set_commandstate(CommandState::WAITING);
  }
  SetTimestamp(txn.header.mutable_timeupdated(), clock_.Now());
  commands_[key] = EncodeHeader(txn.header);
  // The queue entry is the same encoded text as the header just stored in commands_.
  if (txn.queued) waiting_[SequenceKey(txn.header.autosequenceid())] = commands_[key];
  // Only records that are set get written. A record cleared in the txn leaves the stored one in
  // place.
  if (txn.runRecord) runs_[key] = *txn.runRecord;
  if (txn.processRecord) processes_[key] = *txn.processRecord;
  return txn;
}

absl::StatusOr<std::optional<std::string>> MemoryStore::CommandProcessGet(
    std::string_view commandId) {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  std::lock_guard l(mu_);
  if (absl::Status st = CheckOpen(); !st.ok()) return st;
  auto it = processes_.find(std::string(commandId));
  if (it == processes_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

// Scans every header in byte order of the command id. A single undecodable header fails the whole
// listing.
absl::StatusOr<std::vector<CommandHeader>> MemoryStore::CommandListAccepted() {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  std::lock_guard l(mu_);
  if (absl::Status st = CheckOpen(); !st.ok()) return st;
  std::vector<CommandHeader> out;
  for (const auto& [id, value] : commands_) {
    auto h = DecodeHeader(value);
    if (!h.ok()) return h.status();
    if (h->commandstate() == CommandState::ACCEPTED) out.push_back(*std::move(h));
  }
  return out;
}

// Moves every queue entry whose value no longer decodes into setAside_ and returns their sequence
// numbers in key order. erase hands back the next iterator, so the loop does not advance past it a
// second time. Decodable entries stay queued.
absl::StatusOr<std::vector<uint64_t>> MemoryStore::CommandWaitingSetAside() {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  std::lock_guard l(mu_);
  if (absl::Status st = CheckWritable(); !st.ok()) return st;
  std::vector<uint64_t> moved;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (DecodeHeader(it->second).ok()) {
      ++it;
      continue;
    }
    moved.push_back(SequenceOfKey(it->first));
    setAside_[it->first] = it->second;
    it = waiting_.erase(it);
  }
  return moved;
}

// The caller's header gets its number, WAITING state and timestamp before the duplicate check.
// sequence_ moves only after that check passes, so a failed put consumes no number. On an empty
// store sequence_ is 0, and the first put returns 1.
absl::StatusOr<uint64_t> MemoryStore::CommandWaitingPut(CommandHeader& header) {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  if (absl::Status st = RequireId(header.commandid()); !st.ok()) return st;
  std::lock_guard l(mu_);
  if (absl::Status st = CheckWritable(); !st.ok()) return st;
  if (sequence_ >= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return absl::ResourceExhaustedError(
        internal::Cat("sequence of waitingBucket exhausted at ", sequence_));
  }
  const uint64_t seq = sequence_ + 1;
  header.set_autosequenceid(static_cast<int32_t>(seq));
  header.set_commandstate(CommandState::WAITING);
  SetTimestamp(header.mutable_timeupdated(), clock_.Now());
  // A clash is possible only when SetRawValue has planted a queue key ahead of the counter.
  if (waiting_.count(SequenceKey(seq)) != 0) {
    return absl::AlreadyExistsError(
        internal::Cat("put waiting command: entry ", seq, " already exists"));
  }
  sequence_ = seq;
  std::string value = EncodeHeader(header);
  commands_[header.commandid()] = value;
  waiting_[SequenceKey(seq)] = std::move(value);
  return seq;
}

absl::StatusOr<std::vector<CommandHeader>> MemoryStore::CommandWaitingGetBatch(int n) {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  std::lock_guard l(mu_);
  if (absl::Status st = CheckOpen(); !st.ok()) return st;
  std::vector<CommandHeader> out;
  // Entries come out in key byte order. An n of zero or below returns an empty batch, and the
  // first undecodable entry fails the whole batch.
  for (auto it = waiting_.begin(); it != waiting_.end() && static_cast<int>(out.size()) < n; ++it) {
    auto h = DecodeHeader(it->second);
    if (!h.ok()) return h.status();
    out.push_back(*std::move(h));
  }
  return out;
}

absl::StatusOr<std::optional<CommandHeader>> MemoryStore::CommandWaitingGet(uint64_t seq) {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  std::lock_guard l(mu_);
  if (absl::Status st = CheckOpen(); !st.ok()) return st;
  return Decode(waiting_, SequenceKey(seq));
}

absl::Status MemoryStore::CommandWaitingDelete(uint64_t seq) {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  std::lock_guard l(mu_);
  if (absl::Status st = CheckWritable(); !st.ok()) return st;
  // Deleting a number that is not queued is not an error. Only the queue entry goes; the header
  // stays in commands_.
  waiting_.erase(SequenceKey(seq));
  return absl::OkStatus();
}

absl::Status MemoryStore::CommandRunPut(std::string_view commandId, std::string_view requestJson) {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  if (absl::Status st = RequireId(commandId); !st.ok()) return st;
  // Validation happens before locking. A valid record is then stored byte for byte as given, and a
  // new one replaces any old one.
  if (!IsJsonObject(requestJson)) {
    return absl::InvalidArgumentError("command run record is not a JSON object");
  }
  std::lock_guard l(mu_);
  if (absl::Status st = CheckWritable(); !st.ok()) return st;
  runs_[std::string(commandId)] = std::string(requestJson);
  return absl::OkStatus();
}

absl::StatusOr<std::optional<std::string>> MemoryStore::CommandRunGet(std::string_view commandId) {
  if (absl::Status st = internal::CheckNotInCallback(); !st.ok()) return st;
  std::lock_guard l(mu_);
  if (absl::Status st = CheckOpen(); !st.ok()) return st;
  auto it = runs_.find(std::string(commandId));
  if (it == runs_.end()) return std::optional<std::string>();
  // Records planted with SetRawValue skip the check in CommandRunPut, so they are checked again on
  // read and reported as data loss.
  if (!IsJsonObject(it->second)) {
    return absl::DataLossError("decode command run record: not a JSON object");
  }
  return std::optional<std::string>(it->second);
}

// Called from inside a callback, Close silently does nothing. Otherwise closing is final: every
// later read or write returns FailedPrecondition.
void MemoryStore::Close() {
  if (!internal::CheckNotInCallback().ok()) return;
  std::lock_guard l(mu_);
  closed_ = true;
}

void MemoryStore::FailWrites(absl::Status error) {
  std::lock_guard l(mu_);
  fail_writes_ = std::move(error);
}

// Skips the callback, closed and failure checks. Any bucket other than the first three,
// kCommandProcess included, goes to processes_, and setAside_ cannot be reached this way.
void MemoryStore::SetRawValue(Bucket bucket, std::string key, std::string value) {
  std::lock_guard l(mu_);
  auto& m = bucket == Bucket::kCommand      ? commands_
            : bucket == Bucket::kWaiting    ? waiting_
            : bucket == Bucket::kCommandRun ? runs_
                                            : processes_;
  m[std::move(key)] = std::move(value);
}

}  // namespace tolvex::store
