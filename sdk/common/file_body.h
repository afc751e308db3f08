// Request bodies read from a local file by byte range: uploads stream their parts from disk
// (pread, a small buffer at a time) instead of holding them in memory, and a resend opens the
// range afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sdk/common/http.h"

namespace tolvex::sdk {

// Reads bytes [offset, offset + size) of a file it opens itself. A file that ends before the
// range does (it shrank after it was measured) fails the read, so that a short body is never
// sent under the length announced for it; bytes past the range are never read. Reads are not
// thread-safe, like every BodyReader; Reopen (a new reader over the whole range, the file
// opened again) is.
class FileRangeReader final : public ReopenableBody {
 public:
  // Opens the file (read only, close-on-exec); fails with the open error.
  static absl::StatusOr<std::shared_ptr<FileRangeReader>> Open(const std::string& path,
                                                               int64_t offset, int64_t size);
  ~FileRangeReader() override;
  FileRangeReader(const FileRangeReader&) = delete;
  FileRangeReader& operator=(const FileRangeReader&) = delete;

  absl::StatusOr<size_t> Read(char* buf, size_t n) override;
  absl::Status Close() override;
  absl::StatusOr<std::shared_ptr<BodyReader>> Reopen() const override;

 private:
  FileRangeReader(int fd, std::string path, int64_t offset, int64_t size);
  int fd_;
  const std::string path_;
  const int64_t begin_;  // file offset of the range's first byte
  int64_t next_;         // file offset of the next byte to read
  const int64_t end_;    // one past the range's last byte
};

// Makes `request`'s body the byte range of `path`: the file is opened now (its open error is
// returned and nothing is set), content_length is `size`, and get_body opens the range again
// for a resend.
absl::Status SetFileRangeBody(HttpRequest& request, const std::string& path, int64_t offset,
                              int64_t size);

}  // namespace tolvex::sdk
