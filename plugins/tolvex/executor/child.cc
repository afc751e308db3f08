#include "plugins/tolvex/executor/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/errors.h"

namespace tolvex::executor {
namespace {

constexpr char kWaitStatusPayload[] = "type.tolvex/executor.WaitStatus";

// Closes a descriptor on scope exit.
class FdCloser {
 public:
  explicit FdCloser(int fd = -1) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// A descriptor above the standard ones that refers to the same file as `fd`: binding 0, 1
// and 2 in the child must not overwrite a source that is itself one of them (a daemonised
// plugin may run with its standard descriptors closed). Returns `fd` when already above.
int AboveStdio(int fd, int& extra) {
  if (fd < 0 || fd > 2) return fd;
  extra = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return extra;
}

// Waits for the child to end without reaping it; the zombie keeps its pid reserved, so that
// Kill, which checks the reaped mark under the same lock, never signals a recycled pid.
int AwaitExit(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int Reap(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::string SignalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[sig];
  return absl::StrCat("signal ", sig);
}

absl::Status ExitError(int wait_status) {
  std::string text;
  if (WIFEXITED(wait_status)) {
    text = absl::StrCat("exit status ", WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    text = absl::StrCat("signal: ", SignalName(WTERMSIG(wait_status)));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
  } else {
    text = absl::StrCat("exit status unknown (wait status ", wait_status, ")");
  }
  absl::Status err = absl::UnknownError(text);
  err.SetPayload(kWaitStatusPayload, absl::Cord(absl::StrCat(wait_status)));
  return err;
}

int ExitErrorWaitStatus(const absl::Status& err) {
  auto payload = err.GetPayload(kWaitStatusPayload);
  int status;
  if (!payload || !absl::SimpleAtoi(std::string(*payload), &status)) return -1;
  return status;
}

absl::StatusOr<std::shared_ptr<Child>> Child::Spawn(const SpawnSpec& spec) {
  if (!spec.dir.empty()) {
    // Checked here because posix_spawn reports a failed chdir like a failed exec; this way
    // the error names the directory.
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) return base::ErrnoError("chdir", spec.dir, errno);
  }

  int stdin_copy = -1, output_copy = -1;
  const int stdin_fd = AboveStdio(spec.stdin_fd, stdin_copy);
  const int output_fd = AboveStdio(spec.output_fd, output_copy);
  FdCloser close_stdin_copy(stdin_copy), close_output_copy(output_copy);
  if (stdin_fd < 0 || output_fd < 0) return base::ErrnoError("fork/exec", spec.path, errno);

  std::vector<char*> argv;
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(spec.path.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::ErrnoError("fork/exec", spec.path, rc);
  }
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return base::ErrnoError("fork/exec", spec.path, rc);
  }
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  step(posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0));
  step(posix_spawn_file_actions_adddup2(&actions, output_fd, 1));
  step(posix_spawn_file_actions_adddup2(&actions, output_fd, 2));
  // Nothing the plugin holds open (sockets, the database, log files) reaches a script, even
  // a descriptor some library opened without close-on-exec.
  step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
  if (!spec.dir.empty()) step(posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str()));
  // Scripts start with no blocked signals and default handling of every signal, whatever
  // the plugin blocked or ignored for itself (SIGTERM waited for, SIGPIPE ignored).
  step(posix_spawnattr_setsigmask(&attr, &empty));
  step(posix_spawnattr_setsigdefault(&attr, &all));
  step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  pid_t pid = -1;
  if (rc == 0)
    rc = ::posix_spawn(&pid, spec.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::ErrnoError("fork/exec", spec.path, rc);

  std::shared_ptr<Child> child(new Child(pid));
  try {
    std::thread(&Child::ReapLoop, child).detach();
  } catch (const std::system_error& e) {
    // Without its reaping thread the child would end as a zombie: stop and reap it here.
    ::kill(pid, SIGKILL);
    int status;
    Reap(pid, status);
    return absl::ResourceExhaustedError(absl::StrCat(
        "fork/exec ", spec.path, ": cannot start the process-waiting thread: ", e.what()));
  }
  return child;
}

void Child::ReapLoop(std::shared_ptr<Child> self) {
  absl::Status outcome;
  if (int err = AwaitExit(self->pid_); err != 0) {
    // Only when something else in the process reaped the child (SIGCHLD ignored, a
    // waitpid(-1) elsewhere); there is then nothing left to reap or to signal.
    std::lock_guard<std::mutex> lock(self->mu_);
    self->reaped_flag_ = true;
    outcome = absl::InternalError(absl::StrCat("wait: ", base::ErrnoText(err)));
  } else {
    std::lock_guard<std::mutex> lock(self->mu_);
    int status = 0;
    if (int err = Reap(self->pid_, status); err != 0) {
      outcome = absl::InternalError(absl::StrCat("wait: ", base::ErrnoText(err)));
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      outcome = ExitError(status);
    }
    self->reaped_flag_ = true;
  }
  self->outcome_.TrySend(std::move(outcome));
  self->reaped_->Close();
}

void Child::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_flag_) ::kill(pid_, SIGKILL);
}

}  // namespace tolvex::executor
