/*
 * Maps command ids and other names to store keys and reads or writes them through files_; scripts,
 * phase-step scripts and downloaded objects get kPrivateExecutableMode. When a key cannot be
 * derived, writes and stream opens return that key's status, while string reads return an empty
 * string, as they also do when the read yields nothing. A per-thread depth counter, raised by
 * CallbackScope, lets CheckNotInCallback refuse store calls made from inside a change function.
 */
#include "agent/common/logger/log.h"
#include "plugins/tolvex/store/callback_guard.h"
#include "plugins/tolvex/store/store.h"
#include "plugins/tolvex/store/str.h"

namespace tolvex::store {

void SetTimestamp(google::protobuf::Timestamp* ts, base::TimePoint now) {
  // The tick count is treated as nanoseconds since the epoch, matching kNs below.
  const auto ns = now.time_since_epoch().count();
  constexpr int64_t kNs = 1'000'000'000;
  int64_t secs = ns / kNs;
  int64_t nanos = ns % kNs;
  // C++ division truncates toward zero, so times before the epoch give a negative remainder;
  // protobuf Timestamp needs nanos in [0, 1e9). Example: -1,500,000,000 ns gives secs -1, nanos
  // -500,000,000, adjusted to secs -2, nanos 500,000,000.
  if (nanos < 0) {
    nanos += kNs;
    --secs;
  }
  ts->set_seconds(secs);
  ts->set_nanos(static_cast<int32_t>(nanos));
}

absl::Status FileBackedStore::CommandContentPut(std::string_view commandId,
                                                std::string_view contentJson) {
  auto key = ContentKey(commandId);
  if (!key.ok()) return key.status();
  return files_.Write(*key, contentJson);
}

std::string FileBackedStore::CommandContentGet(std::string_view commandId) {
  auto key = ContentKey(commandId);
  // An underivable key reads as an empty string, the same as an absent file.
  if (!key.ok()) return "";
  return files_.Read(*key).value_or("");
}

absl::Status FileBackedStore::WriteScript(std::string_view commandId, std::string_view script) {
  auto key = ScriptKey(commandId);
  if (!key.ok()) return key.status();
  return files_.Write(*key, script, kPrivateExecutableMode);
}

absl::Status FileBackedStore::WriteScriptStream(std::string_view commandId, std::istream& in) {
  auto key = ScriptKey(commandId);
  if (!key.ok()) return key.status();
  return files_.WriteStream(*key, in, kPrivateExecutableMode);
}

absl::Status FileBackedStore::WriteObjectStream(std::string_view key, std::string_view name,
                                                std::istream& in) {
  auto k = ObjectKey(key, name);
  if (!k.ok()) return k.status();
  if (absl::Status st = files_.WriteStream(*k, in, kPrivateExecutableMode); !st.ok()) return st;
  TLOG("downloadded {} to {}", name, *files_.layout().AbsPath(*k));
  return absl::OkStatus();
}

absl::Status FileBackedStore::WriteDeploymentPhaseStepScript(std::string_view key,
                                                             std::string_view stepKey,
                                                             std::string_view script) {
  auto k = PhaseStepScriptKey(key, stepKey);
  // A key error and a write error share one path, so both are logged.
  absl::Status st = k.ok() ? files_.Write(*k, script, kPrivateExecutableMode) : k.status();
  if (!st.ok()) {
    TLOG("faield writing to {}", internal::Cat("wd/", key, "/phases/", stepKey, "/script.sh"));
  }
  return st;
}

std::string FileBackedStore::ReadCombinedOutput(std::string_view commandId, size_t maxBytes) {
  auto key = CombinedOutputKey(commandId);
  if (!key.ok()) return "";
  // maxBytes is passed to the read, so at most that much output is returned.
  return files_.Read(*key, maxBytes).value_or("");
}

absl::StatusOr<std::unique_ptr<std::istream>> FileBackedStore::ReadCombinedOutputStream(
    std::string_view commandId) {
  auto key = CombinedOutputKey(commandId);
  if (!key.ok()) return key.status();
  return files_.Open(*key);
}

absl::Status FileBackedStore::WriteString(std::string_view key, std::string_view text) {
  return files_.Write(key, text);
}

std::string FileBackedStore::ReadString(std::string_view key) {
  return files_.Read(key).value_or("");
}

absl::StatusOr<std::unique_ptr<std::istream>> FileBackedStore::ReadStream(std::string_view key) {
  return files_.Open(key);
}

}  // namespace tolvex::store

namespace tolvex::store::internal {
namespace {
// Thread-local, so only scopes on the calling thread count; nested scopes stack, and the counter
// returns to zero once the last one is destroyed.
thread_local int g_callback_depth = 0;
}  // namespace

CallbackScope::CallbackScope() { ++g_callback_depth; }
CallbackScope::~CallbackScope() { --g_callback_depth; }

absl::Status CheckNotInCallback() {
  if (g_callback_depth > 0) {
    return absl::FailedPreconditionError(
        "the command store was called from inside an UpdateHeader change function");
  }
  return absl::OkStatus();
}

}  // namespace tolvex::store::internal
