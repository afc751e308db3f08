// A started child process and the thread that reaps it.
//
// The child is created held at a start gate: it has its standard input and output bound to
// descriptors the caller gives, every other descriptor closed, an empty signal mask, default
// signal dispositions and its working directory, but it runs its program only once the parent
// releases it. Between the two, the parent learns the process's identity and hands it to a hook
// (to record it durably, say); if the parent refuses or dies first, the program never runs. A
// thread of its own waits for the child's pid (never for the end of its output, which a daemon
// it started may hold open), reaps it and posts the outcome into a one-slot mailbox. The child
// is shared between its owner and that thread, so the thread always finishes, even when the
// owner stopped listening.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/channel.h"
#include "base/waitable.h"
#include "plugins/tolvex/executor/process_identity.h"

namespace tolvex::executor {

struct SpawnSpec {
  std::string path;               // program to execute
  std::vector<std::string> args;  // argument list, argv[0] first
  std::vector<std::string> env;   // whole environment
  std::string dir;                // working directory; empty: inherit
  int stdin_fd = -1;              // becomes descriptor 0
  int output_fd = -1;             // becomes descriptors 1 and 2
  // Called once the process exists and before its program runs; an error (or a failure to
  // identify the process) stops it before anything runs and becomes Spawn's error. May be empty.
  std::function<absl::Status(const ProcessIdentity&)> on_started;
};

// The exit status of a child that never ran its program: its parent refused to release it or
// died before doing so (the child then ends at once on its own), or its setup or exec failed.
inline constexpr int kNotRunExitStatus = 127;

class Child {
 public:
  // Creates the process, calls spec.on_started, releases the process to run its program and
  // starts its reaping thread. On error nothing is left running and the program has not run.
  // Errors: "chdir <dir>: ..." when the working directory does not exist, "fork/exec <path>: ..."
  // when the program cannot be executed (or the directory is unusable), on_started's error.
  static absl::StatusOr<std::shared_ptr<Child>> Spawn(const SpawnSpec& spec);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Sends SIGKILL to the child unless it has been reaped already, so that a recycled pid is
  // never signalled. Only the child itself: its own children are not touched.
  void Kill();

  // The outcome once the child is reaped: OK for exit status 0, else an exit error (see
  // ExitError). Holds one item; only the owner receives from it.
  base::Channel<absl::Status>& Outcome() { return outcome_; }

  // Closed once the child has been reaped (its pid released).
  const std::shared_ptr<base::Signal>& Reaped() const { return reaped_; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  static void ReapLoop(std::shared_ptr<Child> self);

  const pid_t pid_;
  std::mutex mu_;             // held while reaping and while signalling
  bool reaped_flag_ = false;  // guarded by mu_
  base::Channel<absl::Status> outcome_{1};
  const std::shared_ptr<base::Signal> reaped_ = std::make_shared<base::Signal>();
};

// The error for a child that did not exit with status 0, carrying its raw wait status:
// "exit status N", or "signal: <name>" (with " (core dumped)" when it dumped core).
absl::Status ExitError(int wait_status);
// The raw wait status of an exit error; -1 for any other error (and for OK).
int ExitErrorWaitStatus(const absl::Status& err);

// The name of a signal in exit errors ("killed" for SIGKILL); "signal N" for others.
std::string SignalName(int sig);

}  // namespace tolvex::executor
