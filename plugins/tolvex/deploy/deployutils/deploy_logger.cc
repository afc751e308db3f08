/*
 * Builds and writes the JSON lines of a stage's deployment log. FormatDeploymentLogLine assembles
 * one line from the level, the message and a local RFC 3339 time. DeploymentLogger::Open makes the
 * stage directory, truncates the log file and writes the first line through Write, which sends
 * each line in one write() on the O_APPEND descriptor. WriteDeploymentLog sends a message to the
 * main log and, when a logger is given, to the stage log, reporting a failed stage write in the
 * main log.
 */
#include "plugins/tolvex/deploy/deployutils/deploy_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/json.h"
#include "plugins/tolvex/deploy/deployutils/deploy_fs.h"

namespace tolvex::plugin::deployutils {
namespace {

// Local time as RFC 3339 with whole seconds: 2026-12-17T09:31:05+01:00, or ...Z in UTC.
std::string FormatLocalRfc3339(base::TimePoint now) {
  // floor rounds toward the past, so 1700000000.9 s gives 1700000000, and a time before the epoch
  // still goes down rather than toward zero.
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = absl::StrFormat("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is seconds east of UTC: +3600 gives offset_min 60 and the suffix +01:00, while
  // -16200 gives -270, then 270 and -04:30; any leftover seconds of an offset are dropped.
  long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) {
    out += 'Z';
  } else {
    char sign = offset_min < 0 ? '-' : '+';
    offset_min = std::labs(offset_min);
    absl::StrAppendFormat(&out, "%c%02d:%02d", sign, offset_min / 60, offset_min % 60);
  }
  return out;
}

}  // namespace

std::string FormatDeploymentLogLine(DeployLevel level, std::string_view msg, base::TimePoint now) {
  // Members are written by hand in a fixed order; AppendJSONString adds the quotes and the escapes
  // of each value.
  std::string line = R"({"level":)";
  base::AppendJSONString(line, level == DeployLevel::kError ? "error" : "info");
  line += R"(,"msg":)";
  base::AppendJSONString(line, msg);
  line += R"(,"time":)";
  base::AppendJSONString(line, FormatLocalRfc3339(now));
  line += "}\n";
  return line;
}

absl::StatusOr<std::shared_ptr<DeploymentLogger>> DeploymentLogger::Open(
    const std::string& stage_dir, const std::string& stdout_path, std::string_view stage_key,
    base::Clock& clock) {
  // The directories come first so the open below can create the file inside them.
  if (absl::Status made = internal::MakeDirs(stage_dir, kStageDirMode); !made.ok()) return made;
  // O_APPEND: the step processes append their output to the same file while the log is open,
  // and each line must land at the end whoever wrote last.
  int fd =
      open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kStageLogMode);
  if (fd < 0) return base::ErrnoError("open", stdout_path);
  // The constructor is private, hence new rather than make_shared; from here the logger owns fd
  // and closes it even when the first write fails.
  std::shared_ptr<DeploymentLogger> logger(new DeploymentLogger(fd, stdout_path, clock));
  absl::Status first = logger->Write(
      DeployLevel::kInfo, absl::StrCat("Deployment Log for deploymentId/stageId ",
                                       std::string(stage_key), " is created at ", stdout_path));
  if (!first.ok()) return first;
  return logger;
}

DeploymentLogger::DeploymentLogger(int fd, std::string path, base::Clock& clock)
    : fd_(fd), path_(std::move(path)), clock_(clock) {}

DeploymentLogger::~DeploymentLogger() { close(fd_); }

absl::Status DeploymentLogger::Write(DeployLevel level, std::string_view msg) {
  // The whole line is built before writing so it goes out in one write call; an interrupted write
  // is retried.
  std::string line = FormatDeploymentLogLine(level, msg, clock_.Now());
  ssize_t n;
  do {
    n = write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::ErrnoError("write", path_);
  if (static_cast<size_t>(n) != line.size()) {
    // Only a full disk or a file size limit cuts a regular-file write short.
    return absl::ResourceExhaustedError(
        absl::StrFormat("write %s: short write (%d of %d bytes)", path_, n, line.size()));
  }
  return absl::OkStatus();
}

void WriteDeploymentLog(DeploymentLogger* log, std::string_view message, DeployLevel level) {
  // The main log gets the message whatever then happens with the stage log.
  if (level == DeployLevel::kError) {
    SPDLOG_LOGGER_ERROR(::tolvex::logger::Main(), "{}", message);
  } else {
    TLOG("{}", message);
  }
  if (log == nullptr) return;
  if (absl::Status written = log->Write(level, message); !written.ok()) {
    // A failure is only reported, not returned, so callers can log without checking a status.
    TLOG("deployment log write failed: {}", base::ErrorText(written));
  }
}

}  // namespace tolvex::plugin::deployutils
