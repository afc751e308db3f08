// A CmdStore that keeps its database half in memory, for tests of the code that uses the store.
// Values are kept in their stored forms, so encoding and decoding behave as on disk; the
// content store is the real one, on files under the layout's root. Besides the interface it
// lets a test make writes fail and plant raw values.
#pragma once

#include <map>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "plugins/tolvex/store/store.h"

namespace tolvex::store {

class MemoryStore final : public FileBackedStore {
 public:
  enum class Bucket { kCommand, kWaiting, kCommandRun, kCommandProcess };

  explicit MemoryStore(StateLayout layout, base::Clock& clock = base::Clock::Real());

  absl::Status CommandPut(CommandHeader& header) override;
  absl::StatusOr<std::optional<CommandHeader>> CommandGet(std::string_view commandId) override;
  absl::Status CommandAck(CommandHeader& header) override;
  using CmdStore::UpdateCommand;
  // Holds nothing on disk: both kinds of Sync are the same here.
  absl::StatusOr<CommandTxn> UpdateCommand(std::string_view commandId,
                                           const std::function<absl::Status(CommandTxn&)>& change,
                                           Sync sync) override;
  absl::StatusOr<std::optional<std::string>> CommandProcessGet(std::string_view commandId) override;
  absl::StatusOr<std::vector<CommandHeader>> CommandListAccepted() override;
  absl::StatusOr<std::vector<uint64_t>> CommandWaitingSetAside() override;
  absl::StatusOr<uint64_t> CommandWaitingPut(CommandHeader& header) override;
  absl::StatusOr<std::vector<CommandHeader>> CommandWaitingGetBatch(int n) override;
  absl::StatusOr<std::optional<CommandHeader>> CommandWaitingGet(uint64_t seq) override;
  absl::Status CommandWaitingDelete(uint64_t seq) override;
  absl::Status CommandRunPut(std::string_view commandId, std::string_view requestJson) override;
  absl::StatusOr<std::optional<std::string>> CommandRunGet(std::string_view commandId) override;
  void Close() override;

  // Every later write transaction fails with `error` and changes nothing; OkStatus() ends that.
  void FailWrites(absl::Status error);
  // Stores `value` under `key` as it is, bypassing encoding.
  void SetRawValue(Bucket bucket, std::string key, std::string value);

 private:
  absl::Status CheckWritable() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status CheckOpen() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  base::Clock& clock_;  // constant after construction
  mutable std::mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status fail_writes_ ABSL_GUARDED_BY(mu_);
  uint64_t sequence_ ABSL_GUARDED_BY(mu_) = 0;
  // std::map with std::string keys iterates in byte order, like the database.
  std::map<std::string, std::string> commands_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string> waiting_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string> runs_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string> processes_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::string> setAside_ ABSL_GUARDED_BY(mu_);

 public:
  // The entries set aside by CommandWaitingSetAside (key: the queue key).
  std::map<std::string, std::string> SetAsideEntries() const {
    std::lock_guard l(mu_);
    return setAside_;
  }
};

}  // namespace tolvex::store
