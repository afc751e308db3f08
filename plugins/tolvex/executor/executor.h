// The process executor: runs one child process to its end or until a run context ends,
// captures its standard output and standard error together (in a file or in memory), reports
// progress while it runs, and returns the exit code, the captured output and the run time.
//
// Every process the plugin starts goes through here: a command's script and each command step
// of a deployment. The executor knows nothing of commands; callers describe the process
// (NewCommand) and supply the progress callback.
//
// Exit codes: the child's exit status when it exited; 0 when a signal from outside ended it
// (the error then says which signal); 124 when the run context's deadline passed first; 130
// when the run context was cancelled first. On deadline or cancel only the child itself is
// killed (SIGKILL): processes it started keep running and may keep writing to the output.
// The executor waits for the child's pid, never for the end of its output, so a script that
// leaves a daemon behind returns as soon as the script itself exits. Every child is reaped,
// on every path, by a thread of its own.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "base/runtime.h"
#include "base/waitable.h"
#include "plugins/tolvex/executor/command.h"
#include "plugins/tolvex/executor/process_identity.h"

namespace tolvex::executor {

class Executor;
class Child;

// The outcome of a run. Its text form: "Command: [<args>], Exit status <code>, Runtime <d>".
struct ExecResult {
  // The captured output, with in-memory capture only; else empty.
  std::string CombinedOutput;
  // The output file's path, with file capture only; else empty.
  std::string CombinedOutputFilePath;
  // See the table in the file comment.
  int64_t ExitCode = 0;
  // From the start of the process to the end of Wait, rounded to whole milliseconds.
  base::Duration Runtime{0};
  // The executor that produced the result; only its text form is used.
  std::shared_ptr<const Executor> executor;

  std::string String() const;
};

// Receives each progress report: a format text with {} placeholders and the text forms of
// its values (FormatProgress joins them). Called on the executor's progress thread.
using ProgressCallback =
    std::function<void(const std::string& format, const std::vector<std::string>& values)>;

// The text of a progress report.
std::string FormatProgress(const std::string& format, const std::vector<std::string>& values);

// Runs one process; not reused. Made by NewCaptureInFile (or newExecutor), configured, then
// Start and Wait are each called once (or Run once). Start, Wait, Run, the setters and the
// public fields belong to one thread; the text form, PID and TimeRunning may be read from any.
class Executor : public std::enable_shared_from_this<Executor> {
 public:
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The child's working directory. Without it the child runs in the plugin's current one.
  void SetWorkingDir(std::string dir);
  // The child's environment becomes the plugin's own environment (as of this call) followed by
  // `vars` (name=value); where a name occurs more than once the later entry wins. Without it
  // the child inherits the plugin's environment at Start.
  void SetEnvironmentVariables(const std::vector<std::string>& vars);

  // Creates the output file when file capture is on (permission bits 0600 whatever the umask,
  // append mode; an existing file keeps its bits) and starts the process with standard input
  // from the null device. On error nothing runs.
  absl::Status Start();
  // Waits for the end of the process or of `ctx`, whichever comes first (see the file
  // comment); always returns a result, and the error for every run that did not exit 0.
  std::pair<ExecResult, absl::Status> Wait(const base::ContextPtr& ctx);
  // Start, then Wait. No result when Start fails.
  std::pair<std::optional<ExecResult>, absl::Status> Run(const base::ContextPtr& ctx);

  // The pid of the started process; 0 before.
  uint32_t PID() const { return pid_.load(); }
  // Time since the start, rounded to whole milliseconds; 0 before the start.
  base::Duration TimeRunning() const;
  // Flushes the output file to disk and closes it, if it is open.
  void CloseCombinedOutput();
  // "[<args>] (<program path>) (pid: <pid>)".
  std::string String() const;
  // The argument list of the process description.
  const std::vector<std::string>& Args() const { return command_.args; }
  // Closed once the started child has been reaped (at once when nothing was started). Lets a
  // caller that must know the process is gone wait for it; Wait itself does not after a kill.
  std::shared_ptr<const base::Signal> Reaped() const;

  // Period of progress reports; 0 or less: none. Set by the constructor to a random whole
  // number of seconds from 60 to 119. Set before Start.
  base::Duration LogInterval{0};
  // Called with each progress report; set before Start whenever LogInterval is positive.
  ProgressCallback ProgressFunc;
  // Called once the process exists and before its program runs (on Start's thread); an error
  // stops it before anything runs and becomes Start's error. May be empty. Set before Start.
  std::function<absl::Status(const ProcessIdentity&)> OnStarted;

 private:
  friend std::shared_ptr<Executor> newExecutor(bool, bool, Command, std::string,
                                               const base::Runtime&);
  Executor(bool captureInMem, bool captureInFile, Command command, std::string outputPath,
           const base::Runtime& runtime);

  absl::StatusOr<int> OutputSink();
  std::string MemorySnapshot() const;
  void ProgressLoop();
  base::Duration ProgressInterval() const;

  // Constant after construction.
  const bool captureInMem_;
  const bool captureInFile_;
  const std::string combinedOutputFilePath_;
  // The runtime's: time, the draw of the progress interval, and the sleeper whose scale
  // shortens that interval.
  base::Clock& clock_;
  base::Random& random_;
  const base::Sleeper& sleeper_;

  // Set before Start, constant afterwards (read by the progress thread).
  Command command_;

  // Owned by the caller's thread.
  int combinedOutputFile_ = -1;    // the open output file, or -1
  int combinedOutputBuffer_ = -1;  // the in-memory sink (an anonymous memory file), or -1
  bool started_ = false;
  bool waited_ = false;
  std::shared_ptr<Child> child_;
  std::thread progress_;

  // Written by Start before the progress thread exists; read by any thread afterwards.
  std::atomic<uint32_t> pid_{0};
  std::atomic<bool> has_start_{false};
  base::TimePoint startTime_{};
  base::MonoTime start_reading_{};  // the clock's monotonic time at startTime_

  base::Signal terminateLogger_;
  base::Signal loggerTermiated_;
};

// An executor with in-memory capture (`captureInMem`), else file capture (`captureInFile`),
// else output discarded. LogInterval is a random 60 to 119 seconds drawn from the runtime;
// reports come at LogInterval as scaled by the runtime's sleeper, never below 100 ms through
// the scaling; ProgressFunc is unset. `runtime` must outlive the executor.
std::shared_ptr<Executor> newExecutor(bool captureInMem, bool captureInFile, Command command,
                                      std::string outputPath, const base::Runtime& runtime);

// An executor that appends the combined output to the file `outputPath`. The constructor all
// callers of this system use.
std::shared_ptr<Executor> NewCaptureInFile(Command command, std::string outputPath,
                                           const base::Runtime& runtime);

}  // namespace tolvex::executor

template <>
struct fmt::formatter<tolvex::executor::Executor> : fmt::formatter<std::string> {
  auto format(const tolvex::executor::Executor& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.String(), ctx);
  }
};

template <>
struct fmt::formatter<tolvex::executor::ExecResult> : fmt::formatter<std::string> {
  auto format(const tolvex::executor::ExecResult& r, format_context& ctx) const {
    return fmt::formatter<std::string>::format(r.String(), ctx);
  }
};
