#include "plugins/tolvex/executor/process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/errors.h"
#include "base/format.h"

namespace tolvex::executor {
namespace {

constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
// How often EndSurvivor looks whether the signalled process is gone.
constexpr base::Duration kGonePollInterval = std::chrono::milliseconds(10);

// The whole (small) content of a file under /proc, or the errno of the failure.
int ReadProcFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.clear();
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

struct StatFields {
  char state = '?';
  uint64_t startTicks = 0;
};

// The state (field 3) and start time (field 22) of a /proc/<pid>/stat line. The command name
// (field 2) is in parentheses but may itself hold blanks and parentheses, so the fields are
// counted from the last ')'.
std::optional<StatFields> ParseStat(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string> fields = absl::StrSplit(std::string(stat.substr(close + 1)),
                                                   absl::ByAnyChar(" \n"), absl::SkipEmpty());
  constexpr size_t kStateIndex = 0;       // field 3
  constexpr size_t kStartTimeIndex = 19;  // field 22
  StatFields out;
  if (fields.size() <= kStartTimeIndex || fields[kStateIndex].size() != 1) return std::nullopt;
  out.state = fields[kStateIndex][0];
  if (!absl::SimpleAtoi(fields[kStartTimeIndex], &out.startTicks)) return std::nullopt;
  return out;
}

std::string StatPath(pid_t pid) { return absl::StrCat("/proc/", pid, "/stat"); }

absl::StatusOr<std::string> BootId() {
  std::string text;
  if (int err = ReadProcFile(kBootIdPath, text); err != 0) {
    return base::ErrnoError("read", kBootIdPath, err);
  }
  std::string id(absl::StripAsciiWhitespace(text));
  if (id.empty()) return absl::InternalError(absl::StrCat("read ", kBootIdPath, ": empty"));
  return id;
}

// Whether `id` names the process that now holds its pid and that process has not ended.
bool Matches(const ProcessIdentity& id) {
  std::string text;
  if (id.pid <= 0 || ReadProcFile(StatPath(id.pid), text) != 0) return false;
  auto fields = ParseStat(text);
  if (!fields || fields->startTicks != id.startTicks) return false;
  if (fields->state == 'Z' || fields->state == 'X' || fields->state == 'x') return false;
  auto boot = BootId();
  return boot.ok() && *boot == id.bootId;
}

// Sends SIGKILL to exactly the process `id`. Returns whether it was signalled (false: it had
// ended already).
absl::StatusOr<bool> KillExactly(const ProcessIdentity& id) {
  const std::string pid_text = absl::StrCat(id.pid);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, id.pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return false;
    if (errno != ENOSYS) return base::ErrnoError("pidfd_open", pid_text);
    // Kernels without pidfd: the start time checked right before kill() leaves only a very
    // short window for the pid to be reused.
    if (!Matches(id)) return false;
    if (::kill(id.pid, SIGKILL) != 0) {
      if (errno == ESRCH) return false;
      return base::ErrnoError("kill", pid_text);
    }
    return true;
  }
  // The pidfd holds on to whichever process had the pid when it was opened; if the start time
  // still matches now, that process is ours (a later holder of the pid starts later).
  bool ours = Matches(id);
  int err = 0;
  if (ours && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) err = errno;
  ::close(pidfd);
  if (!ours || err == ESRCH) return false;
  if (err != 0) return base::ErrnoError("kill", pid_text, err);
  return true;
}

absl::Status BadIdentity(std::string_view why) {
  return absl::InvalidArgumentError(absl::StrCat("bad process identity: ", std::string(why)));
}

}  // namespace

absl::StatusOr<ProcessIdentity> IdentifyProcess(pid_t pid) {
  const std::string path = StatPath(pid);
  std::string text;
  if (pid <= 0) return base::ErrnoError("read", path, ESRCH);
  if (int err = ReadProcFile(path, text); err != 0) return base::ErrnoError("read", path, err);
  auto fields = ParseStat(text);
  if (!fields) return absl::InternalError(absl::StrCat("read ", path, ": unexpected content"));
  auto boot = BootId();
  if (!boot.ok()) return boot.status();
  return ProcessIdentity{.pid = pid, .startTicks = fields->startTicks, .bootId = *std::move(boot)};
}

bool IsRunning(const ProcessIdentity& id) { return Matches(id); }

absl::StatusOr<bool> EndSurvivor(const ProcessIdentity& id, const base::Runtime& runtime,
                                 base::Duration limit) {
  if (!Matches(id)) return false;
  auto killed = KillExactly(id);
  if (!killed.ok() || !*killed) return killed;
  base::Clock& clock = runtime.clock();
  const base::MonoTime deadline = clock.DeadlineIn(limit);
  base::Waker never_notified;
  while (Matches(id)) {
    if (clock.MonoNow() >= deadline) {
      return absl::DeadlineExceededError(absl::StrCat(
          "process ", id.pid, " still running ", base::FormatGoDuration(limit), " after SIGKILL"));
    }
    clock.WaitUntil(never_notified, std::min(deadline, clock.DeadlineIn(kGonePollInterval)));
  }
  return true;
}

std::string EncodeProcessIdentity(const ProcessIdentity& id) {
  nlohmann::json j;
  j["pid"] = id.pid;
  j["startTicks"] = id.startTicks;
  j["bootId"] = id.bootId;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

absl::StatusOr<ProcessIdentity> DecodeProcessIdentity(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return BadIdentity("not a JSON object");
  auto pid = j.find("pid");
  if (pid == j.end() || !pid->is_number_integer() || pid->get<int64_t>() <= 0 ||
      pid->get<int64_t>() > INT_MAX) {
    return BadIdentity("pid is not a positive integer");
  }
  auto start = j.find("startTicks");
  if (start == j.end() || !start->is_number_unsigned()) {
    return BadIdentity("startTicks is not a non-negative integer");
  }
  auto boot = j.find("bootId");
  if (boot == j.end() || !boot->is_string() || boot->get_ref<const std::string&>().empty()) {
    return BadIdentity("bootId is not a non-empty string");
  }
  return ProcessIdentity{.pid = static_cast<pid_t>(pid->get<int64_t>()),
                         .startTicks = start->get<uint64_t>(),
                         .bootId = boot->get<std::string>()};
}

}  // namespace tolvex::executor
