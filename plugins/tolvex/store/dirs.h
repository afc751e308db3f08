// The state layout under the state root: where the database, the content store and each
// command's and deployment's files live. Keys and names that reach a path are checked here so
// that no identifier from outside can point a path out of its directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace tolvex::store {

inline constexpr std::string_view kDefaultStateRoot = "/var/lib/zrarun";

// A key is a relative, slash-separated path: no empty, "." or ".." segment, no NUL byte, not
// absolute. Command identifiers, deployment identifiers and stage keys ("<deployment>/<stage>")
// are keys. Error: InvalidArgument "invalid key %q".
absl::Status ValidateKey(std::string_view key);
// A file name is one segment of a key. Error: InvalidArgument "invalid file name %q".
absl::Status ValidateFileName(std::string_view name);

// `path` and its missing parents as directories with permission bits `mode`, whatever the
// umask. An existing directory is fine and keeps its mode. Error: "mkdir <path>: <reason>" (or
// "chmod <path>: <reason>" when the new directory's mode cannot be set).
absl::Status MkdirAll(const std::string& path, mode_t mode);

// Absolute paths of the state layout below one state root. Cheap to copy; immutable.
class StateLayout {
 public:
  explicit StateLayout(std::string_view stateRoot = kDefaultStateRoot);

  const std::string& StateRoot() const { return root_; }
  std::string DatabaseDir() const;     // <root>/db
  std::string DatabasePath() const;    // <root>/db/tolvex.db
  std::string CommandsRoot() const;    // <root>/commands, the root of the content store
  std::string ContentDir() const;      // <root>/commands/content
  std::string WorkingDirRoot() const;  // <root>/commands/wd

  // <root>/commands/wd/<commandId>
  absl::StatusOr<std::string> AbsCommandWD(std::string_view commandId) const;
  // <root>/commands/wd/<commandId>/script.sh
  absl::StatusOr<std::string> AbsScriptFilePath(std::string_view commandId) const;
  // <root>/commands/wd/<commandId>/stdout
  absl::StatusOr<std::string> AbsCombinedOutputFilePath(std::string_view commandId) const;
  // <root>/commands/wd/<key>/<name>
  absl::StatusOr<std::string> AbsObjectFilePath(std::string_view key, std::string_view name) const;
  // The same path as AbsObjectFilePath.
  absl::StatusOr<std::string> AbsDeploymentKeyPath(std::string_view key,
                                                   std::string_view name) const;
  // <root>/commands/wd/<key>/phases/<stepKey>/script.sh
  absl::StatusOr<std::string> AbsDeploymentPhaseStepScript(std::string_view key,
                                                           std::string_view stepKey) const;

  // <root>/commands/<storeKey> for a key of the content store (checked).
  absl::StatusOr<std::string> AbsPath(std::string_view storeKey) const;

 private:
  std::string root_;
};

// Keys of the content store, relative to <root>/commands. All check their parts.
absl::StatusOr<std::string> ContentKey(std::string_view commandId);         // content/<id>
absl::StatusOr<std::string> ScriptKey(std::string_view commandId);          // wd/<id>/script.sh
absl::StatusOr<std::string> CombinedOutputKey(std::string_view commandId);  // wd/<id>/stdout
absl::StatusOr<std::string> ObjectKey(std::string_view key, std::string_view name);
absl::StatusOr<std::string> PhaseStepScriptKey(std::string_view key, std::string_view stepKey);

}  // namespace tolvex::store
