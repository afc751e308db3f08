#include "plugins/tolvex/executor/child.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/errors.h"

namespace tolvex::executor {
namespace {

constexpr char kWaitStatusPayload[] = "type.tolvex/executor.WaitStatus";

// The byte that releases a child from its start gate.
constexpr char kGateGo = 'g';

// Closes a descriptor on scope exit.
class FdCloser {
 public:
  explicit FdCloser(int fd = -1) : fd_(fd) {}
  ~FdCloser() { Reset(); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

  int get() const { return fd_; }
  // Closes the descriptor now.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// `fd` moved above the standard descriptors (close-on-exec), so that binding 0, 1 and 2 in
// the child cannot overwrite it; -1 on failure (`fd` is closed either way).
int LiftAboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// Everything the child needs, prepared before fork: between fork and exec the child of a
// multi-threaded process may not allocate or take a lock, so it only reads this and makes
// system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  int stdin_fd;     // all four above the standard descriptors
  int output_fd;
  int gate_fd;
  int report_fd;
  int max_fd;  // highest descriptor to close where close_range is missing
};

// The kernel's form of struct sigaction (what rt_sigaction takes), enough to set SIG_DFL.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

[[noreturn]] void ExitChild(int status) {
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

// Reports `err` to the parent over the report pipe and ends the child.
[[noreturn]] void FailChild(const ChildPlan& plan, int err) {
  ::syscall(SYS_write, plan.report_fd, &err, sizeof err);
  ExitChild(kNotRunExitStatus);
}

// Closes the descriptors first..last (inclusive) in the child.
void CloseRange(const ChildPlan& plan, unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  const unsigned end = std::min(last, static_cast<unsigned>(plan.max_fd));
  for (unsigned fd = first; fd <= end; ++fd) ::syscall(SYS_close, fd);
}

// The child between fork and exec. Only raw system calls: no allocation, no locks, nothing a
// sanitizer or libc might intercept.
[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Scripts start with default handling of every signal and none blocked, whatever the plugin
  // ignored or blocked for itself (SIGPIPE ignored, SIGTERM waited for).
  KernelSigaction dfl{};  // SIG_DFL is 0
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  const uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

  if (::syscall(SYS_dup3, plan.stdin_fd, 0, 0) < 0 ||
      ::syscall(SYS_dup3, plan.output_fd, 1, 0) < 0 ||
      ::syscall(SYS_dup3, plan.output_fd, 2, 0) < 0) {
    FailChild(plan, errno);
  }
  // Nothing the plugin holds open (sockets, the database, log files) reaches a script, even a
  // descriptor some library opened without close-on-exec. The gate and the report pipe are
  // close-on-exec themselves.
  const unsigned low = static_cast<unsigned>(std::min(plan.gate_fd, plan.report_fd));
  const unsigned high = static_cast<unsigned>(std::max(plan.gate_fd, plan.report_fd));
  CloseRange(plan, 3, low - 1);
  CloseRange(plan, low + 1, high - 1);
  CloseRange(plan, high + 1, ~0u);
  if (plan.dir != nullptr && ::syscall(SYS_chdir, plan.dir) != 0) FailChild(plan, errno);

  // Wait for the parent's release. End of file means it refused or died: run nothing.
  for (;;) {
    char byte = 0;
    const long n = ::syscall(SYS_read, plan.gate_fd, &byte, 1);
    if (n == 1 && byte == kGateGo) break;
    if (n < 0 && errno == EINTR) continue;
    ExitChild(kNotRunExitStatus);
  }
  ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
  FailChild(plan, errno);
}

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
    // Checked here so that a missing directory is named in the error; the child reports a
    // failed chdir only by its errno, like a failed exec.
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

  // The gate is a socket rather than a pipe so that releasing a child that has already died
  // fails with EPIPE instead of raising SIGPIPE in the plugin.
  int gate[2], report[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
    return base::ErrnoError("fork/exec", spec.path, errno);
  }
  FdCloser gate_parent(LiftAboveStdio(gate[0])), gate_child(LiftAboveStdio(gate[1]));
  if (::pipe2(report, O_CLOEXEC) != 0) return base::ErrnoError("fork/exec", spec.path, errno);
  FdCloser report_parent(LiftAboveStdio(report[0])), report_child(LiftAboveStdio(report[1]));
  if (gate_parent.get() < 0 || gate_child.get() < 0 || report_parent.get() < 0 ||
      report_child.get() < 0) {
    return base::ErrnoError("fork/exec", spec.path, errno);
  }

  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const ChildPlan plan{
      .path = spec.path.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .dir = spec.dir.empty() ? nullptr : spec.dir.c_str(),
      .stdin_fd = stdin_fd,
      .output_fd = output_fd,
      .gate_fd = gate_child.get(),
      .report_fd = report_child.get(),
      .max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) - 1 : 65535,
  };

  // Every signal stays blocked across fork, so that no handler of the plugin runs in the child
  // before the child has restored the default dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::ErrnoError("fork/exec", spec.path, fork_errno);
  gate_child.Reset();
  report_child.Reset();

  // Stops the child at its gate (closing the gate alone would do; the kill makes it certain
  // and quick) and reaps it, so that nothing is left of a refused start.
  auto discard = [&] {
    gate_parent.Reset();
    ::kill(pid, SIGKILL);
    int status;
    Reap(pid, status);
  };
  if (spec.on_started) {
    absl::Status hook_err;
    try {
      auto id = IdentifyProcess(pid);
      hook_err = id.ok() ? spec.on_started(*id) : id.status();
    } catch (...) {
      discard();
      throw;
    }
    if (!hook_err.ok()) {
      discard();
      return hook_err;
    }
  }

  // Released. A child that ended before reading the byte has reported why (or was killed
  // from outside, which its reaping thread will tell); either way nothing here can fail.
  const char go = kGateGo;
  while (::send(gate_parent.get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  gate_parent.Reset();

  // End of file on the report pipe: the exec succeeded (the pipe is close-on-exec). Otherwise
  // the child's errno of its failed setup or exec.
  int child_errno = 0;
  size_t got = 0;
  while (got < sizeof child_errno) {
    ssize_t n = ::read(report_parent.get(), reinterpret_cast<char*>(&child_errno) + got,
                       sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof child_errno) {
    int status;
    Reap(pid, status);
    return base::ErrnoError("fork/exec", spec.path, child_errno);
  }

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
