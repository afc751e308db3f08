// Expansion of a downloaded artifact in place: gzip-compressed tar, tar or zip, tested in this
// order; anything else stays as downloaded. Every entry is checked before anything is written:
// its path must stay inside the destination (absolute names and ".." components are refused),
// nothing is created through a symbolic link below the destination, only directories (0774)
// and regular files (0744) are created, and the expanded bytes are bounded (ExpandLimit).
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "plugins/tolvex/deploy/deployutils/deploy_logger.h"

namespace tolvex::plugin::deployutils {

inline constexpr unsigned kExpandDirMode = 0774;
inline constexpr unsigned kExpandFileMode = 0744;

// The most bytes one archive may expand to: base + ratio x the archive file's size. The
// defaults (1 GiB + 200 x) let any realistic artifact through (text compresses ~10 x, a tar of
// binaries far less) while an archive bomb (GiBs of zeros squeezed into a few MiB) stops long
// before it fills the disk. The limit counts every regular file's logical size, holes included.
struct ExpandLimit {
  static constexpr uint64_t kDefaultBaseBytes = uint64_t{1} << 30;
  static constexpr uint64_t kDefaultRatio = 200;

  uint64_t base_bytes = kDefaultBaseBytes;
  uint64_t ratio = kDefaultRatio;

  // The limit for an archive file of `archive_size` bytes (saturating).
  uint64_t MaxBytesFor(uint64_t archive_size) const;
};

// Expands `file` into `destination` when it is a gzip-compressed tar, a tar or a zip (tested
// in that order; a gzip without a tar inside is logged as "not a valid targz file <err>" and
// the next tests follow). Failures of the unpacking are written to the main log and `log` (may
// be null) as "failed to untargz|untar|unzip <file> to <destination>, err <err>" and returned.
// A file of any other kind is left as it is: no error.
absl::Status Expand(const std::string& file, const std::string& destination, DeploymentLogger* log,
                    const ExpandLimit& limit = {});

// Unpack a gzip-compressed tar, a tar, or a zip into the existing directory `destination`.
// Errors read "untar/gz: ..." (tar forms) or "unzip: ..."; a refused entry kind in a tar reads
// "untar/gz: uknown type: <type flag as a decimal number> in <name>". Files already written
// stay on failure.
absl::Status UnTarGz(const std::string& file, const std::string& destination,
                     const ExpandLimit& limit = {});
absl::Status UnTar(const std::string& file, const std::string& destination,
                   const ExpandLimit& limit = {});
absl::Status Unzip(const std::string& file, const std::string& destination,
                   const ExpandLimit& limit = {});

}  // namespace tolvex::plugin::deployutils
