// A size-rotating log file with compressed, counted and aged backups.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "base/clock.h"

namespace tolvex::logger {

struct RotatingFileOptions {
  // The live file, e.g. /var/log/tolvex/tolvex.log.
  std::string path;
  // A write that would take the file past this many bytes starts a new file first.
  int64_t max_size = 5 * 1024 * 1024;
  // Backups kept beyond the live file (0: no limit).
  int max_backups = 3;
  // Backups whose name carries a time older than this are removed (zero: no limit).
  base::Duration max_age = std::chrono::hours(24 * 31);
  // Backups are gzip-compressed (".gz" appended).
  bool compress = true;
  // Names backups and decides their age. Not owned; must outlive the file.
  base::Clock* clock = nullptr;  // null: Clock::Real()
};

// Writes to `path`, opened on the first write (appended to when it exists, else created with
// permission bits 0644, its directory with 0744). When a write would take the file past
// `max_size`, the file is renamed to <name>-<UTC time>.<ext> (time as
// 2006-01-02T15-04-05.000) and a new one is started. Compression and removal of old backups
// run on a background thread of this object, so that a logging call never waits for gzip.
// Thread-safe; writes are serialised and each one lands whole in one file.
class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Closes the file and finishes pending backup work.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes `data` as one piece. On failure the data is lost and the error says why; the
  // next write tries to open the file again.
  absl::Status Write(std::string_view data);
  // Closes the live file; a later write opens it again. Waits for pending backup work.
  absl::Status Close();
  // Blocks until the backup compression and clean-up requested so far have finished.
  void WaitIdle();

  const std::string& path() const { return options_.path; }

 private:
  absl::Status OpenExistingOrNewLocked(size_t write_len);
  absl::Status OpenNewLocked();
  absl::Status RotateLocked();
  void CloseLocked();
  void RequestMill();
  void MillLoop();
  void Mill();
  std::string BackupName(base::TimePoint t) const;

  const RotatingFileOptions options_;
  base::Clock& clock_;
  const std::string dir_;
  const std::string base_;    // file name without directory
  const std::string prefix_;  // base name without extension, plus "-"
  const std::string ext_;     // extension with its dot, may be empty

  std::mutex mu_;     // serialises writes; guards fd_ and size_
  int fd_ = -1;       // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_requested_ = false;  // guarded by mill_mu_
  bool mill_busy_ = false;       // guarded by mill_mu_
  bool mill_stop_ = false;       // guarded by mill_mu_
  std::thread mill_thread_;      // started on the first request; guarded by mill_mu_
};

}  // namespace tolvex::logger
