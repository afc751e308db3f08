// The file-per-key content store under <state root>/commands. A key's last segment is the file
// name, the segments before it directories. The files hold scripts that root runs and URLs that
// carry access rights, so everything is private to the agent's user whatever the umask: writes
// create missing directories 0700 and write the file in place, created or truncated, as 0600.
// Nothing is cached: a read always sees the file as it is now.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "plugins/tolvex/store/dirs.h"

namespace tolvex::store {

// Permission bits of what the store writes.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
// Scripts and downloaded deployment files, which are run.
inline constexpr mode_t kPrivateExecutableMode = 0700;

class ContentStore {
 public:
  // `layout` gives the root; the store itself keeps no state besides it. Thread-safe: each
  // call works on its own file descriptors (two writers of one key are the callers' affair).
  explicit ContentStore(StateLayout layout) : layout_(std::move(layout)) {}

  // Writes `data` as the key's file. The file is 0600 while it is written and gets `mode` (on
  // the open file) only once every byte is in, so a failed write never leaves an executable.
  absl::Status Write(std::string_view key, std::string_view data,
                     mode_t mode = kPrivateFileMode) const;
  // Copies `in` to the key's file until the stream ends, in chunks; modes as for Write.
  absl::Status WriteStream(std::string_view key, std::istream& in,
                           mode_t mode = kPrivateFileMode) const;

  // At most `maxBytes` from the start of the key's file.
  absl::StatusOr<std::string> Read(std::string_view key, size_t maxBytes = SIZE_MAX) const;
  // The key's file opened for reading.
  absl::StatusOr<std::unique_ptr<std::istream>> Open(std::string_view key) const;

  const StateLayout& layout() const { return layout_; }

 private:
  // Opens the key's file for writing (mode 0600) after making its directories. Returns the
  // descriptor.
  absl::StatusOr<int> OpenForWrite(std::string_view key, std::string* path) const;
  // Gives the written file `mode` unless the write failed, then closes it; the first error.
  static absl::Status Finish(int fd, const std::string& path, absl::Status written, mode_t mode);

  const StateLayout layout_;
};

}  // namespace tolvex::store
