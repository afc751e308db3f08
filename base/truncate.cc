/*
 * Cuts text to at most n code points plus a marker, counting each invalid UTF-8 byte as one
 * character. The stream, descriptor and file readers each read a bounded prefix and hand it to
 * TruncateRunes. The file reader opens the path, delegates to the descriptor reader, closes it and
 * reports any read error under the path.
 */
#include "base/truncate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/errors.h"
#include "base/utf8.h"

namespace tolvex::base {
namespace {

// n characters take at most 4n bytes; one byte more tells whether anything follows.
size_t ReadLimit(size_t n) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // Guards 4n + 1 against wrapping: past this point the limit is simply the largest size_t. For n
  // = 250 the limit is 1001 bytes.
  if (n > (kMax - 1) / 4) return kMax;
  return 4 * n + 1;
}

}  // namespace

std::string TruncateRunes(std::string_view s, size_t n, std::string_view marker) {
  // Find where the n-th character ends; anything after it means the text is cut.
  std::string_view rest = s;
  size_t count = 0;
  // On non-empty input DecodeRune consumes 1 to 4 bytes, so the loop always advances, and an
  // invalid byte counts as one character.
  while (count < n && !rest.empty()) {
    rest.remove_prefix(DecodeRune(rest).width);
    ++count;
  }
  // Nothing is left after n characters, so the input is returned byte for byte, invalid bytes
  // included. For example, "hello" with n = 5 comes back unchanged.
  if (rest.empty()) return std::string(s);
  // Only a cut text is rebuilt: "a\xFF" "bc" with n = 3 keeps three bytes, and the invalid one
  // becomes U+FFFD before the marker.
  std::string out = ToValidUTF8(s.substr(0, s.size() - rest.size()));
  out += marker;
  return out;
}

absl::StatusOr<std::string> ReadTruncatedRunes(std::istream& in, size_t n,
                                               std::string_view marker) {
  const size_t limit = ReadLimit(n);
  std::string buf;
  char chunk[8192];
  while (buf.size() < limit) {
    // Capping each request at the bytes still allowed means the stream is never read beyond the
    // limit.
    const size_t want = std::min(sizeof(chunk), limit - buf.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    const auto got = static_cast<size_t>(in.gcount());
    buf.append(chunk, got);
    // A short read means end of input or an error. Only bad() is reported as an error, while end
    // of file just stops reading.
    if (got < want) {
      if (in.bad()) return absl::DataLossError("read: stream error");
      break;
    }
  }
  return TruncateRunes(buf, n, marker);
}

absl::StatusOr<std::string> ReadTruncatedRunesFromFd(int fd, size_t n, std::string_view marker) {
  const size_t limit = ReadLimit(n);
  std::string buf;
  char chunk[8192];
  while (buf.size() < limit) {
    const size_t want = std::min(sizeof(chunk), limit - buf.size());
    // Reads at most the limit from the current offset, so the descriptor's offset ends exactly
    // that many bytes further on, or at end of file.
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return ErrnoError("read", "fd " + std::to_string(fd), err);
    }
    // A read of zero bytes is end of file.
    if (got == 0) break;
    buf.append(chunk, static_cast<size_t>(got));
  }
  return TruncateRunes(buf, n, marker);
}

absl::StatusOr<std::string> ReadTruncatedRunesFromFile(const std::string& path, size_t n,
                                                       std::string_view marker) {
  int fd;
  do {
    // Retries on EINTR. O_CLOEXEC keeps the descriptor from leaking into child processes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("open", path);
  auto result = ReadTruncatedRunesFromFd(fd, n, marker);
  ::close(fd);
  // The descriptor reader's error names "fd N". It is rebuilt around the path, keeping the errno
  // that the status carries, or EIO when it carries none.
  if (!result.ok()) {
    // Name the file rather than the descriptor.
    return ErrnoError("read", path, ErrnoOf(result.status()).value_or(EIO));
  }
  return result;
}

}  // namespace tolvex::base
