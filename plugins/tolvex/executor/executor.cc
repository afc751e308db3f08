#include "plugins/tolvex/executor/executor.h"

#include <fcntl.h>
#include <fmt/args.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "agent/common/logger/log.h"
#include "base/errors.h"
#include "base/format.h"
#include "plugins/tolvex/executor/child.h"

namespace tolvex::executor {
namespace {

constexpr int64_t kExitDeadline = 124;
constexpr int64_t kExitCanceled = 130;
// A scaled progress interval never goes below this, so a test cloud's small sleep scale
// cannot turn progress reports into a busy loop.
constexpr base::Duration kMinScaledProgressInterval = std::chrono::milliseconds(100);

// 60 plus a random value below 60, in whole seconds.
base::Duration jitterInterval(base::Random& random) {
  return std::chrono::seconds(60 + random.Int63n(60));
}

// The argument list as "[bash -c /path/script.sh]".
std::string ArgsText(const std::vector<std::string>& args) { return base::GoString(args); }

// The exit code for the error of Wait (see the table in the header).
int64_t getExitCode(const absl::Status& err) {
  if (int status = ExitErrorWaitStatus(err); status >= 0) return status >> 8;
  if (absl::IsDeadlineExceeded(err)) return kExitDeadline;
  if (absl::IsCancelled(err)) return kExitCanceled;
  return 0;
}

// Opens the output file for reading and appending, and gives it to the plugin's own user and
// group. A file made here gets permission bits 0600 whatever the umask (the output may hold
// secrets a script printed); an existing file keeps its bits.
absl::StatusOr<int> createOutputFile(const std::string& path) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  bool created = fd >= 0;
  if (!created && errno == EEXIST) {
    fd = ::open(path.c_str(), kFlags);
    // Removed between the two opens, or a link to a file that does not exist yet.
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), kFlags | O_CREAT, 0600);
      created = fd >= 0;
    }
  }
  if (fd < 0) return base::ErrnoError("open", path, errno);
  if (created && ::fchmod(fd, 0600) != 0) {
    absl::Status err = base::ErrnoError("chmod", path, errno);
    ::close(fd);
    return err;
  }
  if (::fchown(fd, ::getuid(), ::getgid()) != 0) {
    TLOG("{}", base::ErrorText(base::ErrnoError("chown", path, errno)));
  }
  return fd;
}

int OpenNull(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

}  // namespace

std::string FormatProgress(const std::string& format, const std::vector<std::string>& values) {
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (const auto& v : values) store.push_back(v);
  try {
    return fmt::vformat(format, store);
  } catch (const fmt::format_error&) {
    // A format that does not fit its values still says something useful.
    return format + " " + ArgsText(values);
  }
}

std::string ExecResult::String() const {
  return fmt::format("Command: {}, Exit status {}, Runtime {}",
                     executor ? ArgsText(executor->Args()) : "[]", ExitCode,
                     base::FormatGoDuration(Runtime));
}

Executor::Executor(bool captureInMem, bool captureInFile, Command command, std::string outputPath,
                   const base::Runtime& runtime)
    : captureInMem_(captureInMem),
      captureInFile_(captureInFile),
      combinedOutputFilePath_(std::move(outputPath)),
      clock_(runtime.clock()),
      random_(runtime.random()),
      sleeper_(runtime.sleeper()),
      command_(std::move(command)) {
  LogInterval = jitterInterval(random_);
}

Executor::~Executor() {
  // A started child whose outcome nobody will collect must not go on running unsupervised;
  // its reaping thread still reaps it.
  if (child_ != nullptr && !waited_) child_->Kill();
  if (progress_.joinable()) {
    terminateLogger_.Close();
    progress_.join();
  }
  if (combinedOutputFile_ >= 0) ::close(combinedOutputFile_);
  if (combinedOutputBuffer_ >= 0) ::close(combinedOutputBuffer_);
}

void Executor::SetWorkingDir(std::string dir) { command_.dir = std::move(dir); }

void Executor::SetEnvironmentVariables(const std::vector<std::string>& vars) {
  command_.env = MergeEnv(ProcessEnv(), vars);
}

std::string Executor::String() const {
  return fmt::format("{} ({}) (pid: {})", ArgsText(command_.args), command_.path, PID());
}

base::Duration Executor::TimeRunning() const {
  if (!has_start_.load(std::memory_order_acquire)) return base::Duration::zero();
  return base::RoundDuration(clock_.MonoNow() - start_reading_, std::chrono::milliseconds(1));
}

std::shared_ptr<const base::Signal> Executor::Reaped() const {
  if (child_ != nullptr) return child_->Reaped();
  static const std::shared_ptr<const base::Signal> kNothingToReap = [] {
    auto s = std::make_shared<base::Signal>();
    s->Close();
    return s;
  }();
  return kNothingToReap;
}

// The descriptor that becomes the child's standard output and standard error.
absl::StatusOr<int> Executor::OutputSink() {
  if (captureInMem_) {
    // An anonymous memory file rather than a pipe: the output is complete the moment the
    // child exits, and processes it leaves behind can go on writing without anyone reading.
    if (combinedOutputBuffer_ < 0) {
      combinedOutputBuffer_ = ::memfd_create("tolvex-exec-output", MFD_CLOEXEC);
      if (combinedOutputBuffer_ < 0) return base::ErrnoError("memfd_create", "", errno);
    }
    return combinedOutputBuffer_;
  }
  if (captureInFile_) {
    if (combinedOutputFile_ < 0) {
      auto fd = createOutputFile(combinedOutputFilePath_);
      if (!fd.ok()) {
        TLOG("error creating output file for executor {}: {}\n", String(),
             base::ErrorText(fd.status()));
        return fd.status();
      }
      combinedOutputFile_ = *fd;
    }
    return combinedOutputFile_;
  }
  return -1;
}

absl::Status Executor::Start() {
  if (started_) return absl::FailedPreconditionError("exec: already started");

  // The sink first: a file that cannot be created stops the run before anything starts.
  auto sink = OutputSink();
  if (!sink.ok()) return sink.status();

  absl::Status err = command_.lookup_error;
  std::vector<std::string> env;
  if (err.ok()) {
    env = command_.env ? MergeEnv(*command_.env, {}) : MergeEnv(ProcessEnv(), {});
    for (const auto& kv : env) {
      if (kv.find('\0') != std::string::npos) {
        err = absl::InvalidArgumentError("exec: environment variable contains NUL");
        break;
      }
    }
  }
  int null_in = -1, null_out = -1;
  if (err.ok()) {
    null_in = OpenNull(O_RDONLY);
    if (null_in < 0) err = base::ErrnoError("open", "/dev/null", errno);
  }
  int out_fd = *sink;
  if (err.ok() && out_fd < 0) {
    null_out = OpenNull(O_WRONLY);
    if (null_out < 0) err = base::ErrnoError("open", "/dev/null", errno);
    out_fd = null_out;
  }

  if (err.ok()) {
    startTime_ = clock_.Now();
    start_reading_ = clock_.MonoNow();
    auto child = Child::Spawn(SpawnSpec{.path = command_.path,
                                        .args = command_.args,
                                        .env = std::move(env),
                                        .dir = command_.dir,
                                        .stdin_fd = null_in,
                                        .output_fd = out_fd,
                                        .on_started = OnStarted});
    if (child.ok()) {
      child_ = *std::move(child);
    } else {
      err = child.status();
    }
  }
  if (null_in >= 0) ::close(null_in);
  if (null_out >= 0) ::close(null_out);
  if (!err.ok()) {
    TLOG("Error executing {}: {}", String(), base::ErrorText(err));
    return err;
  }

  started_ = true;
  pid_.store(static_cast<uint32_t>(child_->pid()));
  has_start_.store(true, std::memory_order_release);
  if (LogInterval > base::Duration::zero()) {
    try {
      progress_ = std::thread(&Executor::ProgressLoop, this);
    } catch (const std::system_error& e) {
      // Nothing may run that the caller is not told about: stop the child again.
      child_->Kill();
      absl::Status thread_err = absl::ResourceExhaustedError(
          fmt::format("cannot start the progress thread: {}", e.what()));
      TLOG("Error executing {}: {}", String(), base::ErrorText(thread_err));
      return thread_err;
    }
  }
  return absl::OkStatus();
}

base::Duration Executor::ProgressInterval() const {
  const base::Duration scaled = sleeper_.Scaled(LogInterval);
  if (scaled >= LogInterval) return LogInterval;
  // The floor applies to the scaling only: an interval set shorter stays as set.
  return std::max(scaled, std::min(LogInterval, kMinScaledProgressInterval));
}

void Executor::ProgressLoop() {
  const base::Duration interval = ProgressInterval();
  for (;;) {
    // A fresh timer each round, started only after the previous report returned.
    if (base::WaitAny(clock_, {&terminateLogger_}, clock_.DeadlineIn(interval)) == 0) break;
    if (!ProgressFunc) continue;
    try {
      ProgressFunc("{} has been running for {}", {String(), base::FormatGoDuration(TimeRunning())});
    } catch (const std::exception& e) {
      // A failing report must not end the plugin; the run goes on.
      TLOG("progress report for {} failed: {}", String(), e.what());
    }
  }
  loggerTermiated_.Close();
}

std::string Executor::MemorySnapshot() const {
  struct stat st;
  if (combinedOutputBuffer_ < 0 || ::fstat(combinedOutputBuffer_, &st) != 0) return "";
  // What was written up to now; processes left behind may still be adding to it.
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n =
        ::pread(combinedOutputBuffer_, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::pair<ExecResult, absl::Status> Executor::Wait(const base::ContextPtr& ctx) {
  ExecResult result;
  result.executor = shared_from_this();
  if (waited_) {
    return {std::move(result), absl::FailedPreconditionError("exec: Wait was already called")};
  }
  waited_ = true;

  // A context that has already ended wins even over a process that has just exited, so that
  // a limit of zero ends every run the same way.
  bool ctx_ended = ctx->Done();
  if (!ctx_ended && child_ != nullptr) {
    ctx_ended = base::WaitAny(ctx->clock(), {&child_->Outcome(), ctx.get()}) == 1;
  }

  absl::Status err;
  if (ctx_ended) {
    if (child_ != nullptr) {
      TLOG("Command {} terminated due to timeout or cancellation. It may not have finished!",
           String());
      if (uint32_t pid = PID(); pid != 0) {
        TLOG("killing {}", pid);
        child_->Kill();
      }
    } else {
      TLOG("Could not terminate non-running command {}", String());
    }
    err = ctx->Err();
  } else if (child_ != nullptr) {
    err = child_->Outcome().TryReceive().value_or(absl::InternalError("wait: no outcome"));
  } else {
    err = absl::FailedPreconditionError("exec: not started");
  }

  result.ExitCode = getExitCode(err);
  if (captureInMem_) {
    result.CombinedOutput = MemorySnapshot();
  } else if (captureInFile_) {
    result.CombinedOutputFilePath = combinedOutputFilePath_;
    if (combinedOutputFile_ >= 0) ::fsync(combinedOutputFile_);
  }
  result.Runtime = TimeRunning();

  CloseCombinedOutput();
  if (progress_.joinable()) {
    // A report that is running now is allowed to finish first.
    terminateLogger_.Close();
    loggerTermiated_.Wait();
    progress_.join();
  }
  return {std::move(result), std::move(err)};
}

std::pair<std::optional<ExecResult>, absl::Status> Executor::Run(const base::ContextPtr& ctx) {
  if (absl::Status err = Start(); !err.ok()) return {std::nullopt, err};
  auto [result, err] = Wait(ctx);
  return {std::move(result), std::move(err)};
}

void Executor::CloseCombinedOutput() {
  if (combinedOutputFile_ < 0) return;
  ::fsync(combinedOutputFile_);
  ::close(combinedOutputFile_);
  combinedOutputFile_ = -1;
}

std::shared_ptr<Executor> newExecutor(bool captureInMem, bool captureInFile, Command command,
                                      std::string outputPath, const base::Runtime& runtime) {
  return std::shared_ptr<Executor>(new Executor(captureInMem, captureInFile, std::move(command),
                                                std::move(outputPath), runtime));
}

std::shared_ptr<Executor> NewCaptureInFile(Command command, std::string outputPath,
                                           const base::Runtime& runtime) {
  return newExecutor(false, true, std::move(command), std::move(outputPath), runtime);
}

}  // namespace tolvex::executor
