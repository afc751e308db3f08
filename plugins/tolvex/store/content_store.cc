/*
 * Implements the file-per-key content store on raw POSIX descriptors. A write resolves and
 * validates the key, makes the parent directories, and opens the file truncated in place with
 * O_NOFOLLOW. It then forces 0600, copies the bytes and hands the copy's status to Finish, which
 * raises the mode only after a clean copy and always closes. Reads open the path afresh on every
 * call.
 */
#include "plugins/tolvex/store/content_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/errors.h"
#include "plugins/tolvex/store/str.h"

namespace tolvex::store {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Loops until all n bytes are out, because write may take fewer than asked. An interrupted call
// (EINTR) is retried; any other error returns with the path in the message.
absl::Status WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return absl::OkStatus();
}

absl::Status CloseFd(int fd, const std::string& path) {
  // Linux releases the descriptor even when close reports an error; do not retry.
  if (::close(fd) != 0 && errno != EINTR) return base::ErrnoError("close", path, errno);
  return absl::OkStatus();
}

}  // namespace

// On success `path` holds the absolute path, for Finish and error messages, and the caller owns
// the returned descriptor. On any failure no descriptor is left open.
absl::StatusOr<int> ContentStore::OpenForWrite(std::string_view key, std::string* path) const {
  auto abs = layout_.AbsPath(key);
  if (!abs.ok()) return abs.status();
  *path = *std::move(abs);
  // AbsPath always yields <root>/commands/<key>, so a slash is always found; e.g. key
  // wd/c/script.sh gives the directory .../commands/wd/c.
  const size_t slash = path->find_last_of('/');
  if (absl::Status st = MkdirAll(path->substr(0, slash), kPrivateDirMode); !st.ok()) return st;
  // O_NOFOLLOW: a link planted at the file's place must not redirect a root-owned write.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        kPrivateFileMode);
  if (fd < 0) return base::ErrnoError("open", *path, errno);
  // open applied the umask to a new file and left an existing one as it was: either way the
  // file is private (and not executable) from here until its bytes are all written.
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    const int err = errno;
    ::close(fd);
    return base::ErrnoError("chmod", *path, err);
  }
  return fd;
}

absl::Status ContentStore::Finish(int fd, const std::string& path, absl::Status written,
                                  mode_t mode) {
  // After a failed copy the chmod is skipped, so the file stays at the 0600 set on open. For the
  // default mode that earlier fchmod already did the job.
  if (written.ok() && mode != kPrivateFileMode && ::fchmod(fd, mode) != 0) {
    written = base::ErrnoError("chmod", path, errno);
  }
  absl::Status closed = CloseFd(fd, path);
  // A copy error wins over a close error, so the caller sees the first failure; the close still
  // happened either way.
  return written.ok() ? closed : written;
}

absl::Status ContentStore::Write(std::string_view key, std::string_view data, mode_t mode) const {
  std::string path;
  auto fd = OpenForWrite(key, &path);
  if (!fd.ok()) return fd.status();
  return Finish(*fd, path, WriteAll(*fd, data.data(), data.size(), path), mode);
}

absl::Status ContentStore::WriteStream(std::string_view key, std::istream& in, mode_t mode) const {
  std::string path;
  auto fd = OpenForWrite(key, &path);
  if (!fd.ok()) return fd.status();
  auto buf = std::make_unique<char[]>(kChunk);
  absl::Status st;
  while (st.ok()) {
    // A short read at end of stream sets eofbit and failbit, but gcount still counts the bytes it
    // got, and those are written before the loop stops.
    in.read(buf.get(), kChunk);
    const auto got = static_cast<size_t>(in.gcount());
    if (got > 0) st = WriteAll(*fd, buf.get(), got, path);
    // badbit means the stream failed rather than ended. Update keeps an earlier write error, so
    // DataLoss only replaces an OK status.
    if (in.bad()) {
      st.Update(absl::DataLossError(internal::Cat("read stream for ", path, ": stream failed")));
    }
    if (!in) break;
  }
  return Finish(*fd, path, std::move(st), mode);
}

absl::StatusOr<std::string> ContentStore::Read(std::string_view key, size_t maxBytes) const {
  auto path = layout_.AbsPath(key);
  if (!path.ok()) return path.status();
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", *path, errno);
  std::string out;
  absl::Status st;
  // Grows the string by at most one chunk per read and trims it back to what read returned. E.g.
  // maxBytes 4 asks once for 4 bytes; the default SIZE_MAX reads to end of file.
  while (out.size() < maxBytes) {
    const size_t want = std::min(kChunk, maxBytes - out.size());
    const size_t at = out.size();
    out.resize(at + want);
    const ssize_t r = ::read(fd, out.data() + at, want);
    if (r < 0 && errno == EINTR) {
      out.resize(at);
      continue;
    }
    // Zero means end of file and keeps what was read. A negative result records the error, and the
    // partial data is then discarded.
    if (r <= 0) {
      out.resize(at);
      if (r < 0) st = base::ErrnoError("read", *path, errno);
      break;
    }
    out.resize(at + static_cast<size_t>(r));
  }
  ::close(fd);
  if (!st.ok()) return st;
  return out;
}

absl::StatusOr<std::unique_ptr<std::istream>> ContentStore::Open(std::string_view key) const {
  auto path = layout_.AbsPath(key);
  if (!path.ok()) return path.status();
  // Cleared first so that a failed open which leaves errno untouched reports EIO, not a stale
  // value.
  errno = 0;
  auto in = std::make_unique<std::ifstream>(*path, std::ios::binary);
  if (!in->is_open()) return base::ErrnoError("open", *path, errno != 0 ? errno : EIO);
  return std::unique_ptr<std::istream>(std::move(in));
}

}  // namespace tolvex::store
