/*
 * Serves a byte range of a local file as a request body. Open checks the range and opens the file.
 * Read pulls bytes with pread at the reader's own offset until the range's end. Reopen and
 * SetFileRangeBody's get_body each open a new descriptor over the same range, so every resend
 * starts at the range's first byte. The reader owns its descriptor, which Close or the destructor
 * releases.
 */
#include "sdk/common/file_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/errors.h"
#include "sdk/common/strings.h"

namespace tolvex::sdk {

absl::StatusOr<std::shared_ptr<FileRangeReader>> FileRangeReader::Open(const std::string& path,
                                                                       int64_t offset,
                                                                       int64_t size) {
  // A bad range is rejected before opening, so no descriptor is created for it; a size of zero is
  // allowed and reads as empty.
  if (offset < 0 || size < 0) {
    return absl::InvalidArgumentError(
        Cat("invalid byte range of ", path, ": offset ", offset, ", size ", size));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  return std::shared_ptr<FileRangeReader>(new FileRangeReader(fd, path, offset, size));
}

FileRangeReader::FileRangeReader(int fd, std::string path, int64_t offset, int64_t size)
    : fd_(fd), path_(std::move(path)), begin_(offset), next_(offset), end_(offset + size) {}

FileRangeReader::~FileRangeReader() { Close().IgnoreError(); }

absl::StatusOr<size_t> FileRangeReader::Read(char* buf, size_t n) {
  if (fd_ < 0) return absl::FailedPreconditionError("read on closed body");
  // Returning 0 tells the caller the body has ended; once next_ reaches end_ every later call
  // returns 0.
  if (next_ >= end_ || n == 0) return size_t{0};
  // Caps the read at what is left of the range: with end_ 10, next_ 8 and n 64, want is 2, so
  // bytes past the range are never requested.
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - next_));
  while (true) {
    // pread takes the offset explicitly, so the descriptor's file position is neither used nor
    // moved.
    ssize_t got = ::pread(fd_, buf, want, next_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", path_, errno);
    }
    // A 0 from pread before end_ means the file is shorter than the range: range 4+6 over a file
    // cut to 7 bytes yields 3 bytes, then this error at byte 7.
    if (got == 0) {
      return absl::DataLossError(Cat("file ", path_, " ended at byte ", next_,
                                     ", before the end of the range being sent (byte ", end_, ")"));
    }
    next_ += got;
    return static_cast<size_t>(got);
  }
}

absl::Status FileRangeReader::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Setting fd_ to -1 makes a second Close a no-op and makes later Reads fail their
    // precondition.
    fd_ = -1;
  }
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<BodyReader>> FileRangeReader::Reopen() const {
  // Uses begin_ rather than next_, so the new reader covers the whole range however much this one
  // has read.
  absl::StatusOr<std::shared_ptr<FileRangeReader>> again = Open(path_, begin_, end_ - begin_);
  if (!again.ok()) return again.status();
  return std::shared_ptr<BodyReader>(*std::move(again));
}

absl::Status SetFileRangeBody(HttpRequest& request, const std::string& path, int64_t offset,
                              int64_t size) {
  absl::StatusOr<std::shared_ptr<FileRangeReader>> reader =
      FileRangeReader::Open(path, offset, size);
  if (!reader.ok()) return reader.status();
  request.body = *std::move(reader);
  request.content_length = size;
  // Captures the path and range by value rather than the reader, so each call opens its own
  // descriptor.
  request.get_body = [path, offset, size]() -> absl::StatusOr<std::shared_ptr<BodyReader>> {
    absl::StatusOr<std::shared_ptr<FileRangeReader>> again =
        FileRangeReader::Open(path, offset, size);
    if (!again.ok()) return again.status();
    return std::shared_ptr<BodyReader>(*std::move(again));
  };
  return absl::OkStatus();
}

}  // namespace tolvex::sdk
