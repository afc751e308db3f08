// File copies of a deployment: a file or the contents of a folder into a destination directory
// anywhere on the host (that is the feature). Bytes are streamed, never held whole in memory.
#pragma once

#include <string>

#include "absl/status/status.h"

namespace tolvex::plugin::deployutils {

// Permission bits of what the copies create.
inline constexpr unsigned kCopyDirMode = 0774;
inline constexpr unsigned kCopyFileMode = 0744;

// Creates `dest_dir` with its parents (0774), then writes the content of the file `source`
// into `dest_dir` under the source's base name: a new file gets 0744, an existing one is
// emptied and rewritten (its mode kept). Errors are printed on standard output ("Error
// creating <path>" then the error, one per line, for what could not be created; the error
// alone otherwise) and returned.
absl::Status CopyFile(const std::string& source, const std::string& dest_dir);

// Copies the contents of the directory `source` (not `source` itself) into `dest_dir`, entries
// in name order: directories are created (0774) and copied recursively, regular files copied
// with CopyFile; links, devices, sockets and pipes are skipped. The first error ends the copy;
// it is printed on standard output and returned.
absl::Status CopyFolder(const std::string& source, const std::string& dest_dir);

}  // namespace tolvex::plugin::deployutils
