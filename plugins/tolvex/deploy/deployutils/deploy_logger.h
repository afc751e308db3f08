// The deployment log of one stage: JSON lines in the stage's "stdout" file, which the steps'
// combined output is appended to while the log is open. Each run holds its own logger and
// passes it down explicitly, so overlapping runs never write into each other's logs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/clock.h"

namespace tolvex::plugin::deployutils {

enum class DeployLevel { kError, kInfo };

// Directory and file permission bits of the stage log.
inline constexpr unsigned kStageDirMode = 0774;
inline constexpr unsigned kStageLogMode = 0744;

// One stage log. Thread-safe: every line goes out in a single write() on an O_APPEND
// descriptor, so lines of concurrent writers (and of the step processes appending to the same
// file) never interleave inside a line.
class DeploymentLogger {
 public:
  // Creates `stage_dir` with its parents (0774), opens `stdout_path` (0744 when created),
  // empties it, and writes (info) "Deployment Log for deploymentId/stageId <stage_key> is
  // created at <stdout_path>". Times come from `clock`, which must outlive the logger.
  static absl::StatusOr<std::shared_ptr<DeploymentLogger>> Open(const std::string& stage_dir,
                                                                const std::string& stdout_path,
                                                                std::string_view stage_key,
                                                                base::Clock& clock);
  ~DeploymentLogger();
  DeploymentLogger(const DeploymentLogger&) = delete;
  DeploymentLogger& operator=(const DeploymentLogger&) = delete;

  // Appends one line {"level":...,"msg":...,"time":...}. A failed or short write is returned;
  // the line is then lost.
  absl::Status Write(DeployLevel level, std::string_view msg);

  // The log file's path (the stage's "stdout").
  const std::string& path() const { return path_; }

 private:
  DeploymentLogger(int fd, std::string path, base::Clock& clock);

  const int fd_;            // constant after construction; closed by the destructor
  const std::string path_;  // constant after construction
  base::Clock& clock_;
};

// The line Write appends for a message at wall time `now`, with its newline: members "level"
// ("error"/"info"), "msg", "time" in this order; "time" is local time in RFC 3339 form with
// whole seconds and the UTC offset ("Z" for UTC); <, > and & inside strings as \u003c, \u003e,
// \u0026.
std::string FormatDeploymentLogLine(DeployLevel level, std::string_view msg, base::TimePoint now);

// Writes `message` to the main log (at error level for kError) and, when `log` is not null,
// to that stage log. A failed stage-log write is reported in the main log.
void WriteDeploymentLog(DeploymentLogger* log, std::string_view message, DeployLevel level);

}  // namespace tolvex::plugin::deployutils
