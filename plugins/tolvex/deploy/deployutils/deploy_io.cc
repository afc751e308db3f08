#include "plugins/tolvex/deploy/deployutils/deploy_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/errors.h"
#include "plugins/tolvex/deploy/deployutils/deploy_fs.h"

namespace tolvex::plugin::deployutils {
namespace {

// Errors of the copies are also printed on standard output, one per line.
void PrintLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

absl::Status Printed(absl::Status status) {
  PrintLine(base::ErrorText(status));
  return status;
}

absl::Status PrintedCreating(const std::string& path, absl::Status status) {
  PrintLine(absl::StrCat("Error creating ", path));
  return Printed(std::move(status));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; a failed close of a written file can be the first sign of lost data.
  int Close() {
    int rc = close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view::size_type slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Streams `in` to `out` from their current offsets: in the kernel when it can, else through
// a buffer.
absl::Status CopyBytes(int in, const std::string& in_path, int out, const std::string& out_path) {
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n == 0) return absl::OkStatus();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Across file systems, or on ones without support: the plain loop below.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return base::ErrnoError("copy_file_range", out_path);
  }
  std::vector<char> buf(size_t{1} << 17);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read", in_path);
    if (n == 0) return absl::OkStatus();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::ErrnoError("write", out_path);
      done += w;
    }
  }
}

// The names in `dir` (without "." and ".."), in byte order.
absl::StatusOr<std::vector<std::string>> SortedNames(const std::string& dir) {
  absl::StatusOr<std::vector<std::string>> names = internal::ListNames(dir);
  if (names.ok()) std::sort(names->begin(), names->end());
  return names;
}

// Prints each error where it happens (CopyFile prints its own).
absl::Status CopyFolderContents(const std::string& source, const std::string& dest_dir) {
  absl::StatusOr<std::vector<std::string>> names = SortedNames(source);
  if (!names.ok()) return Printed(names.status());
  for (const std::string& name : *names) {
    std::string from = absl::StrCat(source, "/", name);
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return Printed(base::ErrnoError("lstat", from));
    if (S_ISDIR(st.st_mode)) {
      std::string to = absl::StrCat(dest_dir, "/", name);
      if (absl::Status made = internal::MakeDirs(to, kCopyDirMode); !made.ok()) {
        return PrintedCreating(to, made);
      }
      if (absl::Status copied = CopyFolderContents(from, to); !copied.ok()) return copied;
    } else if (S_ISREG(st.st_mode)) {
      // CopyFile prints its own errors.
      if (absl::Status copied = CopyFile(from, dest_dir); !copied.ok()) return copied;
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CopyFile(const std::string& source, const std::string& dest_dir) {
  if (absl::Status made = internal::MakeDirs(dest_dir, kCopyDirMode); !made.ok()) {
    return PrintedCreating(dest_dir, made);
  }
  Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Printed(base::ErrnoError("open", source));
  std::string dest = absl::StrCat(dest_dir, "/", BaseName(source));
  // O_EXCL first, so that only a file made here gets its mode set.
  bool created = true;
  int out_fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCopyFileMode);
  if (out_fd < 0 && errno == EEXIST) {
    created = false;
    out_fd = open(dest.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (out_fd < 0) return PrintedCreating(dest, base::ErrnoError("open", dest));
  Fd out(out_fd);
  if (created && fchmod(out.get(), kCopyFileMode) != 0) {
    return PrintedCreating(dest, base::ErrnoError("chmod", dest));
  }
  if (absl::Status copied = CopyBytes(in.get(), source, out.get(), dest); !copied.ok()) {
    return Printed(copied);
  }
  if (out.Close() != 0) return Printed(base::ErrnoError("close", dest));
  return absl::OkStatus();
}

absl::Status CopyFolder(const std::string& source, const std::string& dest_dir) {
  if (absl::Status made = internal::MakeDirs(dest_dir, kCopyDirMode); !made.ok()) {
    return PrintedCreating(dest_dir, made);
  }
  // A destination inside the source would be copied into itself without end.
  std::unique_ptr<char, void (*)(void*)> real_source(realpath(source.c_str(), nullptr), free);
  if (!real_source) return Printed(base::ErrnoError("realpath", source));
  std::unique_ptr<char, void (*)(void*)> real_dest(realpath(dest_dir.c_str(), nullptr), free);
  if (!real_dest) return Printed(base::ErrnoError("realpath", dest_dir));
  std::string_view src = real_source.get(), dst = real_dest.get();
  if (dst == src ||
      (dst.size() > src.size() && dst.starts_with(src) && (src == "/" || dst[src.size()] == '/'))) {
    return Printed(absl::InvalidArgumentError(
        absl::StrFormat("cannot copy folder %s into itself (%s)", source, dest_dir)));
  }
  // Every error is printed where it happens.
  return CopyFolderContents(source, dest_dir);
}

}  // namespace tolvex::plugin::deployutils
