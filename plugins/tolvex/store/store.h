// The local command store: one header per command ever seen (commandBucket), the queue of
// commands waiting to run in arrival order (waitingBucket, with a sequence counter that never
// hands out a number twice), the last execution update sent per command (commandRunBucket),
// what the agent knows of each command's runs (commandProcessBucket: how often it was taken,
// the identity of its last script process), queue entries set aside because they did not
// decode (waitingSetAsideBucket), and the per-command files under <state root>/commands.
// Everything in it survives restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/sleeper.h"
#include "plugins/tolvex/store/content_store.h"
#include "plugins/tolvex/store/dirs.h"
#include "plugins/tolvex/store/serialize.h"

namespace tolvex::store {

// Every operation is callable from any thread. Each database operation is one transaction:
// writes are serialised, reads see a consistent snapshot. Errors are returned, never raised.
class CmdStore {
 public:
  virtual ~CmdStore() = default;

  // When a write transaction reaches stable storage. kDurable: before the call returns (it
  // survives a power failure). kDeferred: the write is in the database when the call returns
  // (it survives a crash of the process) and reaches stable storage with the next durable
  // write at the latest; a power failure before that may lose it, but never a later write
  // without it, so what survives is always the store as it was at some earlier moment. For
  // writes that nothing outside the process depends on before a later durable write, and
  // whose loss the agent takes as if it had stopped just before them.
  enum class Sync { kDurable, kDeferred };

  // --- commandBucket ---
  // Sets header.timeUpdated to now, then stores the header under its commandId (not empty).
  virtual absl::Status CommandPut(CommandHeader& header) = 0;
  // The stored header; nullopt (and OK) when there is none; DataLoss when it does not decode.
  virtual absl::StatusOr<std::optional<CommandHeader>> CommandGet(std::string_view commandId) = 0;
  // Sets header.deliveryState to ACK, then CommandPut.
  virtual absl::Status CommandAck(CommandHeader& header) = 0;
  // Atomic read-modify-write of one stored header, so that concurrent writers of the same
  // header (the poll handlers, the scheduler, the workers) never lose each other's changes:
  // in one write transaction reads the header, calls `change` on it, sets timeUpdated to now
  // and stores it. Returns the stored header. NotFound when there is no header; an error
  // from `change` abandons the transaction and is returned; `change` may not alter commandId
  // (InvalidArgument) and must not call the store (FailedPrecondition, nothing changes).
  virtual absl::StatusOr<CommandHeader> UpdateHeader(
      std::string_view commandId, const std::function<absl::Status(CommandHeader&)>& change) = 0;

  // One write transaction over everything the store keeps of one command, for the steps whose
  // writes must land together or not at all (a final state with its report, a process start
  // with its run count, an acknowledgement with the queue entry). `change` gets the stored
  // header and the command's stored run and process records, and may change any of them and
  // ask for the command to be queued. Then the header is stored with timeUpdated = now; a run
  // or process record that `change` set or changed is stored; with `queue` set and the
  // header's state ACCEPTED, the command is queued as CommandWaitingPut does (queueing a
  // command that is no longer ACCEPTED does nothing, so two racing queuers queue it once).
  // Returns what was stored (with `queued` telling whether this call queued it). NotFound when
  // there is no header; an error from `change` abandons everything. The rules of UpdateHeader
  // for `change` apply.
  struct CommandTxn {
    CommandHeader header;
    std::optional<std::string> runRecord;      // commandRunBucket (a JSON object)
    std::optional<std::string> processRecord;  // commandProcessBucket (a JSON object)
    bool queue = false;
    bool queued = false;  // out
  };
  virtual absl::StatusOr<CommandTxn> UpdateCommand(
      std::string_view commandId, const std::function<absl::Status(CommandTxn&)>& change,
      Sync sync) = 0;
  absl::StatusOr<CommandTxn> UpdateCommand(std::string_view commandId,
                                           const std::function<absl::Status(CommandTxn&)>& change) {
    return UpdateCommand(commandId, change, Sync::kDurable);
  }
  // The command's process record (what the agent knows of its runs); nullopt when absent.
  virtual absl::StatusOr<std::optional<std::string>> CommandProcessGet(
      std::string_view commandId) = 0;
  // The headers still ACCEPTED (made, never queued), in command id order.
  virtual absl::StatusOr<std::vector<CommandHeader>> CommandListAccepted() = 0;

  // --- waitingBucket ---
  // In one write transaction: takes the next sequence number s, sets autoSequenceId = s,
  // commandState = WAITING and timeUpdated = now in `header`, stores it in commandBucket and
  // the same text under SequenceKey(s) in waitingBucket. Returns s. On failure nothing is
  // stored and s is not consumed (the in-memory header keeps the new values).
  virtual absl::StatusOr<uint64_t> CommandWaitingPut(CommandHeader& header) = 0;
  // The first n entries in arrival order (fewer when the queue is shorter; none for n <= 0).
  // A value that does not decode ends the read with its error.
  virtual absl::StatusOr<std::vector<CommandHeader>> CommandWaitingGetBatch(int n) = 0;
  // The queue entry (the header as it was when queued); nullopt when absent.
  virtual absl::StatusOr<std::optional<CommandHeader>> CommandWaitingGet(uint64_t seq) = 0;
  // Removes the entry; removing an absent entry succeeds. A Sync::kDeferred write: an entry
  // whose removal a power failure undid comes back, which callers take as a repeat of a
  // command they have finished with (its header says so).
  virtual absl::Status CommandWaitingDelete(uint64_t seq) = 0;
  // Moves every queue entry whose value does not decode out of the queue, into
  // waitingSetAsideBucket under the same key (kept for operators), in one write transaction.
  // Returns their sequence numbers, so that one bad entry does not stop the queue for ever.
  virtual absl::StatusOr<std::vector<uint64_t>> CommandWaitingSetAside() = 0;

  // --- commandRunBucket ---
  // Stores the JSON text of the command's last execution update request (encoded by the
  // result reporter) under the command identifier.
  virtual absl::Status CommandRunPut(std::string_view commandId, std::string_view requestJson) = 0;
  // The stored JSON text; nullopt when absent; DataLoss when it is not a JSON object.
  virtual absl::StatusOr<std::optional<std::string>> CommandRunGet(std::string_view commandId) = 0;

  // --- content store (files under <state root>/commands) ---
  // Writes the content info JSON (encoded by the caller) to content/<commandId>.
  virtual absl::Status CommandContentPut(std::string_view commandId,
                                         std::string_view contentJson) = 0;
  // The text of content/<commandId>; empty when it cannot be read.
  virtual std::string CommandContentGet(std::string_view commandId) = 0;
  // Writes wd/<commandId>/script.sh (owner only: 0600 while written, then 0700). The first
  // failure is returned.
  virtual absl::Status WriteScript(std::string_view commandId, std::string_view script) = 0;
  // As WriteScript, copying from `in` until it ends.
  virtual absl::Status WriteScriptStream(std::string_view commandId, std::istream& in) = 0;
  // Writes wd/<key>/<name> from `in`, logs "downloadded <name> to <absolute path>", then sets
  // the mode to 0700.
  virtual absl::Status WriteObjectStream(std::string_view key, std::string_view name,
                                         std::istream& in) = 0;
  // Writes wd/<key>/phases/<stepKey>/script.sh; on failure logs "faield writing to <that key>"
  // and returns the error, otherwise sets the mode to 0700.
  virtual absl::Status WriteDeploymentPhaseStepScript(std::string_view key,
                                                      std::string_view stepKey,
                                                      std::string_view script) = 0;
  // At most `maxBytes` from the start of wd/<commandId>/stdout as it is now; empty when it
  // cannot be read. Bounded because the output of a command can be of any size: callers that
  // need all of it use ReadCombinedOutputStream.
  virtual std::string ReadCombinedOutput(std::string_view commandId, size_t maxBytes) = 0;
  virtual absl::StatusOr<std::unique_ptr<std::istream>> ReadCombinedOutputStream(
      std::string_view commandId) = 0;
  // Generic keys relative to <state root>/commands (checked by ValidateKey).
  virtual absl::Status WriteString(std::string_view key, std::string_view text) = 0;
  // Empty when unreadable.
  virtual std::string ReadString(std::string_view key) = 0;
  virtual absl::StatusOr<std::unique_ptr<std::istream>> ReadStream(std::string_view key) = 0;

  // The absolute paths of the layout this store works in.
  virtual const StateLayout& Layout() const = 0;

  // Closes the database; later database operations fail with FailedPrecondition. A failure is
  // logged as a warning and otherwise ignored. Idempotent; also done by the destructor.
  virtual void Close() = 0;
};

struct StoreOptions {
  // Root of all state: db/tolvex.db and commands/ below it.
  std::string stateRoot = std::string(kDefaultStateRoot);
  // Source of "now" for timeUpdated; Clock::Real() when null. Not owned.
  base::Clock* clock = nullptr;
  // Sleeps between attempts to take the database lock; an unscaled real sleeper when null.
  // Not owned.
  base::Sleeper* sleeper = nullptr;
};

// How long opening waits for another process to let go of the database, and the pause
// between two attempts.
inline constexpr base::Duration kLockTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kLockRetryInterval = std::chrono::milliseconds(50);

// Opens the store on SQLite 3 under options.stateRoot: creates commands/content, commands/wd
// and db (0700, also when they exist already; a failure is logged as "warning: ..." and opening
// goes on), opens db/tolvex.db
// (created 0600) holding an exclusive lock on it for the store's lifetime, waiting up to
// kLockTimeout for another holder (then DeadlineExceeded "timeout: ..."), and creates the
// buckets that are missing (failure: "create bucket: ...").
absl::StatusOr<std::unique_ptr<CmdStore>> NewLocalStore(const StoreOptions& options = {});

// Implements the content-store half of CmdStore on a ContentStore, shared by every database
// engine.
class FileBackedStore : public CmdStore {
 public:
  explicit FileBackedStore(StateLayout layout) : files_(std::move(layout)) {}

  absl::Status CommandContentPut(std::string_view commandId, std::string_view contentJson) override;
  std::string CommandContentGet(std::string_view commandId) override;
  absl::Status WriteScript(std::string_view commandId, std::string_view script) override;
  absl::Status WriteScriptStream(std::string_view commandId, std::istream& in) override;
  absl::Status WriteObjectStream(std::string_view key, std::string_view name,
                                 std::istream& in) override;
  absl::Status WriteDeploymentPhaseStepScript(std::string_view key, std::string_view stepKey,
                                              std::string_view script) override;
  std::string ReadCombinedOutput(std::string_view commandId, size_t maxBytes) override;
  absl::StatusOr<std::unique_ptr<std::istream>> ReadCombinedOutputStream(
      std::string_view commandId) override;
  absl::Status WriteString(std::string_view key, std::string_view text) override;
  std::string ReadString(std::string_view key) override;
  absl::StatusOr<std::unique_ptr<std::istream>> ReadStream(std::string_view key) override;
  const StateLayout& Layout() const override { return files_.layout(); }
  // UpdateCommand with a change of the header alone.
  absl::StatusOr<CommandHeader> UpdateHeader(
      std::string_view commandId,
      const std::function<absl::Status(CommandHeader&)>& change) override;

 protected:
  // What UpdateCommand's `change` may not do: alter the command id (InvalidArgument), or set
  // a run or process record (one that differs from the stored one) that is not a JSON object
  // (InvalidArgument).
  static absl::Status CheckTxn(std::string_view commandId, const CommandTxn& txn,
                               const std::optional<std::string>& storedRun,
                               const std::optional<std::string>& storedProcess);

  const ContentStore files_;
};

// Now as a protobuf timestamp (seconds since the epoch and nanoseconds, nanos in [0, 1e9)).
void SetTimestamp(google::protobuf::Timestamp* ts, base::TimePoint now);

}  // namespace tolvex::store
