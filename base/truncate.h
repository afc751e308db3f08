// Cutting texts by characters (Unicode code points) for the short texts sent to the command
// service: an execution message of at most 250 characters, inline output of at most 1024, a
// cut marked by "...".
//
// Counting and cutting follow Go's conversion of a text to a list of runes: each byte that is
// not part of valid UTF-8 counts as one character, and in a cut text it comes out as U+FFFD
// (the kept part is rebuilt from runes). A text that is not cut comes back unchanged, byte for
// byte.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace tolvex::base {

inline constexpr char kCutMarker[] = "...";

// If `s` has more than `n` characters, its first `n` followed by `marker`; otherwise `s`.
std::string TruncateRunes(std::string_view s, size_t n, std::string_view marker = kCutMarker);

// The same cut of a text read from a stream: reads at most 4n + 1 bytes (enough to hold n
// characters and to see whether one more follows), never the whole stream. A read error is
// returned as an error.
absl::StatusOr<std::string> ReadTruncatedRunes(std::istream& in, size_t n,
                                               std::string_view marker = kCutMarker);
// The same from a file descriptor, read from its current offset (retried on EINTR). The
// descriptor stays open.
absl::StatusOr<std::string> ReadTruncatedRunesFromFd(int fd, size_t n,
                                                     std::string_view marker = kCutMarker);
// The same from the file at `path`; errors read like "open /x: no such file or directory".
absl::StatusOr<std::string> ReadTruncatedRunesFromFile(const std::string& path, size_t n,
                                                       std::string_view marker = kCutMarker);

}  // namespace tolvex::base
