/*
 * Keeps one size-limited log file and, when a write would push it past max_size, renames it to a
 * backup stamped with the UTC time and starts a fresh file at the same path. Opening, writing and
 * rotation run under mu_, and the file is opened lazily on the first Write. A background thread,
 * started on the first request, removes backups beyond the count and age limits and gzips the
 * rest. It is coordinated through mill_mu_ and mill_cv_ with the requested, busy and stop flags.
 * Close waits until that thread is idle; the destructor stops and joins it. For "tolvex.log", a
 * backup is named like "tolvex-2006-01-02T15-04-05.000.log", with ".gz" added once it is
 * compressed.
 */
#include "agent/common/logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

namespace tolvex::logger {
namespace {

constexpr char kGzSuffix[] = ".gz";
// Both modes are reapplied with chmod after creation, so the umask cannot narrow them.
constexpr mode_t kDirMode = 0744;
constexpr mode_t kFileMode = 0644;

// Lowercases only the first letter of the strerror text, so it reads well after "op path: ".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

absl::Status PathError(std::string_view op, const std::string& path, int err) {
  return absl::InternalError(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// For example, "tolvex.log" gives ".", "/x" gives "/", and "/a/b/c" gives "/a/b". For "/" and ".",
// it returns the same string, which ends MakeDirs' recursion.
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates `dir` and its missing parents with kDirMode, whatever the umask.
absl::Status MakeDirs(const std::string& dir) {
  struct stat st;
  // An existing non-directory is reported as ENOTDIR. This is the error seen when a regular file
  // blocks the log path.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  if (parent != dir) {
    if (absl::Status s = MakeDirs(parent); !s.ok()) return s;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    // EEXIST covers another creator winning the race between stat and mkdir.
    if (errno == EEXIST) return absl::OkStatus();
    return PathError("mkdir", dir, errno);
  }
  ::chmod(dir.c_str(), kDirMode);
  return absl::OkStatus();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat, so even a dangling symlink counts as taken.
  return ::lstat(path.c_str(), &st) == 0;
}

// Backup times are UTC with milliseconds: 2006-01-02T15-04-05.000.
std::string FormatBackupTime(base::TimePoint t) {
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ms_total);
  int ms = static_cast<int>((ms_total - secs).count());
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm;
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Returns false unless every character matches the layout, so unrelated files never match. timegm
// reads the fields as UTC, the inverse of gmtime_r in FormatBackupTime.
bool ParseBackupTime(std::string_view s, base::TimePoint* out) {
  // Exactly the layout above, digit by digit, so that unrelated files never match.
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kLayout.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kLayout[i] == 'd' ? !digit : s[i] != kLayout[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm = {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  time_t secs = timegm(&tm);
  *out = base::TimePoint(std::chrono::seconds(secs) + std::chrono::milliseconds(num(20, 3)));
  return true;
}

// Loops over partial writes and retries on EINTR. Each successful chunk is added to *written even
// if a later one fails, so the caller's size tracks the bytes actually written.
absl::Status WriteAll(int fd, std::string_view data, int64_t* written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return absl::InternalError("write: " + ErrnoText(errno));
    }
    *written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

// Streams `src` into `dst` (gzip) and removes `src`; on failure removes the partial `dst`
// and keeps `src`.
absl::Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", src, errno);
  struct stat st;
  mode_t mode = kFileMode;
  // The source's permission bits carry over to the .gz, and fchmod applies them in spite of the
  // umask.
  if (::fstat(in, &st) == 0) mode = st.st_mode & 07777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    absl::Status s = PathError("open", dst, errno);
    ::close(in);
    return s;
  }
  ::fchmod(out, mode);
  // On success, gzdopen takes over `out`, so only gzclose closes it from here on.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return absl::InternalError(fmt::format("gzip {}: out of memory", dst));
  }
  absl::Status status;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      status = PathError("read", src, errno);
      break;
    }
    if (n == 0) break;
    // A short count from gzwrite means failure; gzerror supplies the reason.
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      int zerr = 0;
      status = absl::InternalError(fmt::format("gzip {}: {}", dst, gzerror(gz, &zerr)));
      break;
    }
  }
  int rc = gzclose(gz);  // also closes `out`
  if (status.ok() && rc != Z_OK) status = absl::InternalError(fmt::format("gzip close {}", dst));
  ::close(in);
  if (!status.ok()) {
    ::unlink(dst.c_str());
    return status;
  }
  // The source is removed only after the compressed copy has been fully written and closed.
  if (::unlink(src.c_str()) != 0) return PathError("remove", src, errno);
  return absl::OkStatus();
}

}  // namespace

// The prefix and extension split the base name at its last dot: "tolvex.log" gives "tolvex-" and
// ".log", while a name without a dot keeps all of it in the prefix and has no extension. A null
// clock option selects the real clock.
RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::Clock::Real()),
      dir_(DirOf(options_.path)),
      base_(BaseOf(options_.path)),
      prefix_([&] {
        auto dot = base_.find_last_of('.');
        return (dot == std::string::npos ? base_ : base_.substr(0, dot)) + "-";
      }()),
      ext_([&] {
        auto dot = base_.find_last_of('.');
        return dot == std::string::npos ? std::string() : base_.substr(dot);
      }()) {}

// Closes the file, then sets mill_stop_ and takes the thread out under mill_mu_. It joins only
// after releasing that lock, because MillLoop needs the lock to finish, and any pending pass still
// runs first.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    CloseLocked();
  }
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mill_mu_);
    mill_stop_ = true;
    t = std::move(mill_thread_);
  }
  mill_cv_.notify_all();
  if (t.joinable()) t.join();
}

absl::Status RotatingFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  auto len = static_cast<int64_t>(data.size());
  // A single write larger than max_size cannot fit even in a fresh file, so it is rejected before
  // any rotation.
  if (len > options_.max_size) {
    return absl::InvalidArgumentError(
        fmt::format("write length {} exceeds maximum file size {}", len, options_.max_size));
  }
  if (fd_ < 0) {
    if (absl::Status s = OpenExistingOrNewLocked(data.size()); !s.ok()) return s;
  }
  // For example, with max_size 100, size_ 90 and a 20-byte write, the file rotates first and the
  // new file holds 20 bytes.
  if (size_ + len > options_.max_size) {
    if (absl::Status s = RotateLocked(); !s.ok()) return s;
  }
  return WriteAll(fd_, data, &size_);
}

absl::Status RotatingFile::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    CloseLocked();
  }
  // Waiting here means pruning and compression have finished when Close returns. The next Write
  // reopens the path.
  WaitIdle();
  return absl::OkStatus();
}

void RotatingFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Resetting size_ lets the next open take the size from stat again.
  size_ = 0;
}

absl::Status RotatingFile::OpenExistingOrNewLocked(size_t write_len) {
  // Backups left by an earlier run are compressed and pruned too.
  RequestMill();
  struct stat st;
  if (::stat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return OpenNewLocked();
    return PathError("error getting log file info: stat", options_.path, errno);
  }
  // An existing file that cannot take this write is rotated now rather than appended to.
  if (st.st_size + static_cast<int64_t>(write_len) > options_.max_size) return RotateLocked();
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // An existing file that cannot be opened is set aside and a new one started.
    return OpenNewLocked();
  }
  fd_ = fd;
  size_ = st.st_size;
  return absl::OkStatus();
}

std::string RotatingFile::BackupName(base::TimePoint t) const {
  return dir_ + "/" + prefix_ + FormatBackupTime(t) + ext_;
}

absl::Status RotatingFile::OpenNewLocked() {
  if (absl::Status s = MakeDirs(dir_); !s.ok()) {
    return absl::InternalError("can't make directories for new logfile: " +
                               std::string(s.message()));
  }
  // The backup time comes from the clock. If that name, or its .gz form, is already taken, the
  // time moves on one millisecond at a time until a free name is found.
  if (Exists(options_.path)) {
    // Two rotations within one millisecond must not overwrite each other's backup.
    base::TimePoint t = clock_.Now();
    std::string backup = BackupName(t);
    while (Exists(backup) || Exists(backup + kGzSuffix)) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
      return absl::InternalError("can't rename log file: " +
                                 std::string(PathError("rename", backup, errno).message()));
    }
  }
  int fd =
      ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    return absl::InternalError("can't open new logfile: " +
                               std::string(PathError("open", options_.path, errno).message()));
  }
  ::fchmod(fd, kFileMode);
  fd_ = fd;
  size_ = 0;
  return absl::OkStatus();
}

// OpenNewLocked does the renaming; the mill request afterwards picks up the new backup.
absl::Status RotatingFile::RotateLocked() {
  CloseLocked();
  if (absl::Status s = OpenNewLocked(); !s.ok()) return s;
  RequestMill();
  return absl::OkStatus();
}

void RotatingFile::RequestMill() {
  std::lock_guard<std::mutex> lock(mill_mu_);
  // Once stopping has begun, no request is recorded and no thread is started.
  if (mill_stop_) return;
  mill_requested_ = true;
  if (!mill_thread_.joinable()) mill_thread_ = std::thread([this] { MillLoop(); });
  mill_cv_.notify_all();
}

void RotatingFile::WaitIdle() {
  std::unique_lock<std::mutex> lock(mill_mu_);
  // Returns only when no pass is pending and none is running.
  mill_cv_.wait(lock, [&] { return !mill_requested_ && !mill_busy_; });
}

void RotatingFile::MillLoop() {
  std::unique_lock<std::mutex> lock(mill_mu_);
  for (;;) {
    // Requests made while a pass runs collapse into a single further pass, because the flag is a
    // boolean. The lock is released during Mill so that writers can keep requesting.
    mill_cv_.wait(lock, [&] { return mill_requested_ || mill_stop_; });
    if (!mill_requested_) return;  // stopping with nothing pending
    mill_requested_ = false;
    mill_busy_ = true;
    lock.unlock();
    Mill();
    lock.lock();
    mill_busy_ = false;
    mill_cv_.notify_all();
  }
}

// Works only from names in dir_: the time in a backup's name orders it and decides its age, not
// the file's own timestamps.
void RotatingFile::Mill() {
  struct Backup {
    base::TimePoint time;
    std::string name;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // For prefix "tolvex-" and extension ".log", the name "tolvex-2006-01-02T15-04-05.000.log.gz"
    // loses ".gz", then ".log", and the remainder is parsed as the time. The live file and
    // non-regular entries are skipped.
    if (name == base_ || name.rfind(prefix_, 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix_.size());
    if (rest.size() > 3 && rest.substr(rest.size() - 3) == kGzSuffix) rest.remove_suffix(3);
    if (rest.size() < ext_.size() || rest.substr(rest.size() - ext_.size()) != ext_) continue;
    rest.remove_suffix(ext_.size());
    base::TimePoint t;
    if (!ParseBackupTime(rest, &t)) continue;
    std::string full = dir_ + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back({t, name});
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> remove;
  // Backups are counted newest first. With max_backups 3, every distinct backup from the fourth
  // onward is removed. A plain file and its .gz copy share one key, so both get the same decision.
  if (options_.max_backups > 0) {
    // A backup and its compressed copy (left by an interrupted compression) count once.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      std::string key = b.name;
      if (key.size() > 3 && key.compare(key.size() - 3, 3, kGzSuffix) == 0)
        key.resize(key.size() - 3);
      kept.insert(key);
      if (static_cast<int>(kept.size()) > options_.max_backups) {
        remove.push_back(b);
      } else {
        remaining.push_back(b);
      }
    }
    backups = std::move(remaining);
  }
  if (options_.max_age > base::Duration::zero()) {
    // With max_age 31 days, any backup whose name time is more than 31 days before now is removed.
    base::TimePoint cutoff = clock_.Now() - options_.max_age;
    std::vector<Backup> remaining;
    for (auto& b : backups) (b.time < cutoff ? remove : remaining).push_back(b);
    backups = std::move(remaining);
  }
  // Removal failures are ignored; the next pass sees the file again.
  for (auto& b : remove) ::unlink((dir_ + "/" + b.name).c_str());
  if (options_.compress) {
    for (auto& b : backups) {
      // Backups already compressed are skipped. A plain file that also has a .gz copy is
      // compressed again, and O_TRUNC overwrites that copy.
      if (b.name.size() > 3 && b.name.compare(b.name.size() - 3, 3, kGzSuffix) == 0) continue;
      std::string src = dir_ + "/" + b.name;
      if (absl::Status s = CompressFile(src, src + kGzSuffix); !s.ok()) {
        // Nothing to log to from here without recursing into this file; the backup stays
        // uncompressed and the next pass tries again.
        std::fprintf(stderr, "failed to compress log file %s: %s\n", src.c_str(),
                     std::string(s.message()).c_str());
      }
    }
  }
}

}  // namespace tolvex::logger
