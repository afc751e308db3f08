// The file-per-key content store under <state root>/commands. A key's last segment is the file
// name, the segments before it directories. Writes create missing directories (0777 before the
// umask) and write the file in place, created or truncated (0666 before the umask). Nothing is
// cached: a read always sees the file as it is now.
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

class ContentStore {
 public:
  // `layout` gives the root; the store itself keeps no state besides it. Thread-safe: each
  // call works on its own file descriptors (two writers of one key are the callers' affair).
  explicit ContentStore(StateLayout layout) : layout_(std::move(layout)) {}

  absl::Status Write(std::string_view key, std::string_view data) const;
  // Copies `in` to the key's file until the stream ends, in chunks.
  absl::Status WriteStream(std::string_view key, std::istream& in) const;
  absl::Status Chmod(std::string_view key, mode_t mode) const;

  // At most `maxBytes` from the start of the key's file.
  absl::StatusOr<std::string> Read(std::string_view key, size_t maxBytes = SIZE_MAX) const;
  // The key's file opened for reading.
  absl::StatusOr<std::unique_ptr<std::istream>> Open(std::string_view key) const;

  const StateLayout& layout() const { return layout_; }

 private:
  // Opens the key's file for writing after making its directories. Returns the descriptor.
  absl::StatusOr<int> OpenForWrite(std::string_view key, std::string* path) const;

  const StateLayout layout_;
};

}  // namespace tolvex::store
