#include "plugins/tolvex/deploy/deployutils/deploy_download_expand.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/errors.h"
#include "base/format.h"

namespace tolvex::plugin::deployutils {

uint64_t ExpandLimit::MaxBytesFor(uint64_t archive_size) const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (ratio != 0 && archive_size > (kMax - base_bytes) / ratio) return kMax;
  return base_bytes + ratio * archive_size;
}

namespace {

enum class Format { kTarGz, kTar, kZip };

// Reads from libarchive in blocks of this size; entry data is streamed in blocks too.
constexpr size_t kReadBlock = size_t{1} << 17;

using Archive = std::unique_ptr<archive, int (*)(archive*)>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int Close() { return close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::string ArchiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr && *text != 0 ? text : "unknown archive error";
}

// A reader for one format: gzip-compressed tar, tar, or zip read through its central
// directory. Opening reads the start of the file and chooses the format, so it fails (`err`
// set to the reader's error) for a file of another kind; the reader is returned either way.
Archive OpenReader(Format format, const std::string& file, std::string* err) {
  Archive a(archive_read_new(), archive_read_free);
  switch (format) {
    case Format::kTarGz:
      archive_read_support_filter_gzip(a.get());
      archive_read_support_format_tar(a.get());
      break;
    case Format::kTar:
      archive_read_support_format_tar(a.get());
      break;
    case Format::kZip:
      archive_read_support_format_zip_seekable(a.get());
      break;
  }
  if (archive_read_open_filename(a.get(), file.c_str(), kReadBlock) < ARCHIVE_WARN) {
    *err = ArchiveText(a.get());
  }
  return a;
}

// What the tar and zip unpacking share: the entry rules and the messages' prefix.
struct Unpacker {
  Format format;
  const std::string& destination;
  const ExpandLimit& limit;
  uint64_t max_bytes;
  uint64_t archive_size;
  uint64_t written = 0;  // logical bytes of the regular files so far

  const char* prefix() const { return format == Format::kZip ? "unzip" : "untar/gz"; }

  absl::Status Fail(const std::string& what) const {
    return absl::InvalidArgumentError(absl::StrCat(prefix(), ": ", what));
  }
  absl::Status FailMkdir(const absl::Status& err) const {
    return Fail(absl::StrCat("Mkdir() failed: ", base::ErrorText(err)));
  }
  absl::Status FailCopy(const std::string& err) const {
    return Fail(absl::StrCat("Copy() failed: ", err));
  }

  std::string PathOf(const std::vector<std::string>& parts, size_t n) const {
    std::string path = destination;
    for (size_t i = 0; i < n; ++i) absl::StrAppend(&path, "/", parts[i]);
    return path;
  }

  absl::Status RefuseKind(archive_entry* entry, std::string_view name) const {
    // The tar type flags of the kinds libarchive reports ('1', '2', '3', '4', '6').
    struct Kind {
      int tar_flag;
      const char* words;
    };
    Kind kind{0, "unknown entry"};
    if (archive_entry_hardlink(entry) != nullptr) {
      kind = {'1', "hard link"};
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFLNK:
          kind = {'2', "symbolic link"};
          break;
        case AE_IFCHR:
          kind = {'3', "character device"};
          break;
        case AE_IFBLK:
          kind = {'4', "block device"};
          break;
        case AE_IFIFO:
          kind = {'6', "named pipe"};
          break;
        case AE_IFSOCK:
          kind = {0, "socket"};
          break;
        default:
          break;
      }
    }
    if (format == Format::kZip) {
      return Fail(absl::StrFormat("unsupported entry type: %s in %s", kind.words, name));
    }
    return Fail(absl::StrFormat("uknown type: %d in %s", kind.tar_flag, name));
  }

  // The components of an entry name below the destination; "." and empty ones dropped.
  absl::StatusOr<std::vector<std::string>> Components(std::string_view name) const {
    auto refuse = [&] {
      return Fail(absl::StrFormat(
          "entry %s lies outside the destination directory (absolute path or \"..\")",
          base::Quote(name)));
    };
    if (name.empty() || name.front() == '/') return refuse();
    std::vector<std::string> parts;
    for (std::string_view rest = name; !rest.empty();) {
      std::string_view::size_type slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") return refuse();
      parts.emplace_back(part);
    }
    return parts;
  }

  // Opens (creating it 0774 when missing) the directory `name` in `dir`, which must not be a
  // symbolic link: nothing is ever created through a link below the destination.
  absl::StatusOr<Fd> OpenDir(int dir, const std::string& name, const std::string& path) const {
    bool created = mkdirat(dir, name.c_str(), kExpandDirMode) == 0;
    if (!created && errno != EEXIST) return FailMkdir(base::ErrnoError("mkdir", path));
    Fd fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      int err = errno;
      struct stat st;
      if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return FailMkdir(absl::FailedPreconditionError(absl::StrCat(
            "mkdir ", path, ": a symbolic link is in the way; nothing is created through it")));
      }
      return FailMkdir(base::ErrnoError("mkdir", path, err == ELOOP ? ENOTDIR : err));
    }
    // The umask took bits away; the mode is part of the contract.
    if (created && fchmod(fd.get(), kExpandDirMode) != 0) {
      return FailMkdir(base::ErrnoError("chmod", path));
    }
    return fd;
  }

  // The directory holding the entry's last component, its parents made as needed.
  absl::StatusOr<Fd> OpenParent(int dest_fd, const std::vector<std::string>& parts) const {
    Fd dir(dup(dest_fd));
    if (dir.get() < 0) return FailMkdir(base::ErrnoError("dup", destination));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      absl::StatusOr<Fd> next = OpenDir(dir.get(), parts[i], PathOf(parts, i + 1));
      if (!next.ok()) return next.status();
      dir = *std::move(next);
    }
    return dir;
  }

  absl::Status LimitExceeded(std::string_view name) const {
    return Fail(absl::StrFormat(
        "expanded size exceeds the limit of %d bytes (%d + %d x the archive's %d bytes) at %s; "
        "refused as an archive bomb",
        max_bytes, limit.base_bytes, limit.ratio, archive_size, name));
  }
  // Whether `extent` more bytes stay within the limit.
  bool Fits(uint64_t extent) const { return extent <= max_bytes - std::min(max_bytes, written); }

  absl::Status WriteFile(archive* a, int dir, const std::string& last, const std::string& path,
                         std::string_view name, archive_entry* entry) {
    // O_NONBLOCK: a named pipe left in the way must fail the open, not block it.
    Fd out(openat(dir, last.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  kExpandFileMode));
    if (out.get() < 0) {
      absl::Status err = base::ErrnoError("open", path);
      return format == Format::kZip ? Fail(absl::StrCat("Create() failed: ", err.message())) : err;
    }
    struct stat st;
    if (fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      absl::Status err = base::ErrnoError("open", path, EEXIST);
      return format == Format::kZip ? Fail(absl::StrCat("Create() failed: ", err.message())) : err;
    }
    if (fchmod(out.get(), kExpandFileMode) != 0) return base::ErrnoError("chmod", path);

    uint64_t extent = 0;
    for (;;) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      int r = archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return FailCopy(ArchiveText(a));
      if (offset < 0) return FailCopy("negative data offset");
      uint64_t end = static_cast<uint64_t>(offset) + size;
      extent = std::max(extent, end);
      if (!Fits(extent)) return LimitExceeded(name);
      const char* p = static_cast<const char*>(buf);
      for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(out.get(), p + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FailCopy(base::ErrorText(base::ErrnoError("write", path)));
        done += static_cast<size_t>(n);
      }
    }
    // A sparse entry may end in a hole that no data block covers.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > extent) {
      extent = static_cast<uint64_t>(archive_entry_size(entry));
      if (!Fits(extent)) return LimitExceeded(name);
      if (ftruncate(out.get(), static_cast<off_t>(extent)) != 0) {
        return FailCopy(base::ErrorText(base::ErrnoError("truncate", path)));
      }
    }
    written += extent;
    if (out.Close() != 0) return FailCopy(base::ErrorText(base::ErrnoError("close", path)));
    return absl::OkStatus();
  }

  absl::Status Entry(archive* a, int dest_fd, archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    std::string_view name = raw_name != nullptr ? raw_name : "";
    bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    bool is_file = archive_entry_filetype(entry) == AE_IFREG;
    if (archive_entry_hardlink(entry) != nullptr || (!is_dir && !is_file)) {
      return RefuseKind(entry, name);
    }
    absl::StatusOr<std::vector<std::string>> parts = Components(name);
    if (!parts.ok()) return parts.status();
    if (parts->empty()) {
      // "./": the destination itself, which exists.
      if (is_dir) return absl::OkStatus();
      return Fail(
          absl::StrFormat("entry %s names the destination directory itself", base::Quote(name)));
    }
    absl::StatusOr<Fd> parent = OpenParent(dest_fd, *parts);
    if (!parent.ok()) return parent.status();
    std::string path = PathOf(*parts, parts->size());
    if (is_dir) return OpenDir(parent->get(), parts->back(), path).status();
    return WriteFile(a, parent->get(), parts->back(), path, name, entry);
  }

  absl::Status Run(const std::string& file) {
    std::string err;
    Archive a = OpenReader(format, file, &err);
    if (!err.empty()) {
      if (format == Format::kZip) return absl::InvalidArgumentError(err);
      return Fail(absl::StrCat("Next() failed: ", err));
    }
    Fd dest(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dest.get() < 0) return FailMkdir(base::ErrnoError("open", destination));
    for (bool first = true;; first = false) {
      archive_entry* entry;
      int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) return absl::OkStatus();
      if (r < ARCHIVE_WARN) {
        if (format != Format::kZip)
          return Fail(absl::StrCat("Next() failed: ", ArchiveText(a.get())));
        // The central directory is read with the first header: the archive cannot be opened.
        if (first) return absl::InvalidArgumentError(ArchiveText(a.get()));
        return Fail(absl::StrCat("Open() failed: ", ArchiveText(a.get())));
      }
      if (absl::Status done = Entry(a.get(), dest.get(), entry); !done.ok()) return done;
    }
  }
};

absl::Status Unpack(Format format, const std::string& file, const std::string& destination,
                    const ExpandLimit& limit) {
  struct stat st;
  uint64_t size = stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  Unpacker unpacker{format, destination, limit, limit.MaxBytesFor(size), size};
  return unpacker.Run(file);
}

// Whether the first header of `file` read as `format` can be read. For kTarGz a file that is
// gzip-compressed but holds no tar sets `gzip_error` to the reader's error.
bool FirstHeaderReads(Format format, const std::string& file, std::string* gzip_error) {
  std::string err;
  Archive a = OpenReader(format, file, &err);
  // The filters are chosen before the format: a gzip holding no tar fails the open, with the
  // gzip filter in place.
  if (format == Format::kTarGz && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return false;
  }
  if (!err.empty()) {
    if (format == Format::kTarGz) *gzip_error = err;
    return false;
  }
  archive_entry* entry;
  int r = archive_read_next_header(a.get(), &entry);
  if (r >= ARCHIVE_WARN && r != ARCHIVE_EOF) return true;
  // An empty zip (a central directory without entries) opens.
  if (format == Format::kZip && r == ARCHIVE_EOF)
    return archive_format(a.get()) == ARCHIVE_FORMAT_ZIP;
  if (format == Format::kTarGz) *gzip_error = r == ARCHIVE_EOF ? "EOF" : ArchiveText(a.get());
  return false;
}

}  // namespace

absl::Status UnTarGz(const std::string& file, const std::string& destination,
                     const ExpandLimit& limit) {
  return Unpack(Format::kTarGz, file, destination, limit);
}

absl::Status UnTar(const std::string& file, const std::string& destination,
                   const ExpandLimit& limit) {
  return Unpack(Format::kTar, file, destination, limit);
}

absl::Status Unzip(const std::string& file, const std::string& destination,
                   const ExpandLimit& limit) {
  return Unpack(Format::kZip, file, destination, limit);
}

absl::Status Expand(const std::string& file, const std::string& destination, DeploymentLogger* log,
                    const ExpandLimit& limit) {
  struct Test {
    Format format;
    absl::Status (*unpack)(const std::string&, const std::string&, const ExpandLimit&);
    const char* verb;
  };
  static constexpr Test kTests[] = {
      {Format::kTarGz, UnTarGz, "untargz"},
      {Format::kTar, UnTar, "untar"},
      {Format::kZip, Unzip, "unzip"},
  };
  for (const Test& test : kTests) {
    std::string gzip_error;
    if (!FirstHeaderReads(test.format, file, &gzip_error)) {
      if (!gzip_error.empty()) {
        WriteDeploymentLog(log, absl::StrCat("not a valid targz file ", gzip_error),
                           DeployLevel::kError);
      }
      continue;
    }
    absl::Status done = test.unpack(file, destination, limit);
    if (!done.ok()) {
      WriteDeploymentLog(log,
                         absl::StrFormat("failed to %s %s to %s, err %s", test.verb, file,
                                         destination, base::ErrorText(done)),
                         DeployLevel::kError);
    }
    return done;
  }
  return absl::OkStatus();
}

}  // namespace tolvex::plugin::deployutils
