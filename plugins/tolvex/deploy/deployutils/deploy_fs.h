// Internal to the deployment utilities: the few file-system steps they share.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace tolvex::plugin::deployutils::internal {

// Creates `path` and every missing parent. Each directory created gets exactly `mode`,
// whatever the umask; existing ones are left as they are. An existing non-directory in the way
// fails with "mkdir <path>: not a directory" (or "file exists" for `path` itself).
absl::Status MakeDirs(const std::string& path, mode_t mode);

// Removes `path` and, when it is a directory (not a link to one), everything in it. A path
// that does not exist is no error. The first failure is returned after trying the rest.
absl::Status RemoveAll(const std::string& path);

// The names in `dir` other than "." and "..", in no particular order. Errors read "open <dir>:
// ..." or "readdirent <dir>: ...".
absl::StatusOr<std::vector<std::string>> ListNames(const std::string& dir);

}  // namespace tolvex::plugin::deployutils::internal
