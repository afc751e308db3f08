#include "plugins/tolvex/executor/executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/logger/log.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "base/runtime.h"
#include "base/sleeper.h"
#include "plugins/tolvex/executor/child.h"
#include "plugins/tolvex/executor/process_identity.h"
#include "testing_util/files.h"
#include "testing_util/log_capture.h"
#include "testing_util/temp_dir.h"

namespace tolvex::executor {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using testing_util::ReadFile;
using testing_util::WriteFile;

std::string BashPath() { return NewCommand("bash", {}).path; }

Command Bash(const std::string& script) { return NewCommand("bash", {"-c", script}); }

// The pids of this process's children that still exist (running or zombie).
std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// The state letter of process `pid` once it is neither running nor in a disk wait: 'S' while it
// blocks (a process held at its start gate), 'Z' once it has ended. Polls a bounded number of
// times; '?' when it never settled or cannot be read.
char SettledState(pid_t pid) {
  for (int i = 0; i < 10000; ++i) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '?';
    const char state = stat[close + 2];
    if (state != 'R' && state != 'D') return state;
    ::usleep(1000);
  }
  return '?';
}

// Where the symbolic link `path` points; empty when it cannot be read.
std::string LinkTarget(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Reads one line from a FIFO that the child writes (blocks until the child opens it).
std::string ReadLineFromFifo(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    for (pid_t pid : leftovers_) ::kill(pid, SIGKILL);
  }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // Position of the first message of this test's main log containing `text`, or -1.
  int LogIndex(const std::string& text) const { return log_.IndexOf(text); }
  // A process that a script left behind; killed at the end of the test.
  pid_t Leftover(const std::string& pid_text) {
    pid_t pid = static_cast<pid_t>(std::atoi(pid_text.c_str()));
    if (pid > 0) leftovers_.push_back(pid);
    return pid;
  }
  // Runs `script` with file capture and no progress reports.
  std::pair<std::optional<ExecResult>, absl::Status> RunScript(
      const std::string& script, const base::ContextPtr& ctx = base::Context::Background()) {
    auto exec = NewCaptureInFile(Bash(script), Path("stdout"), *real_);
    exec->LogInterval = 0s;
    auto outcome = exec->Run(ctx);
    exec->Reaped()->Wait();
    return outcome;
  }

  // A runtime on `clock` whose sleeper scales by `scale`.
  static std::shared_ptr<const base::Runtime> On(
      base::Clock& clock,
      std::shared_ptr<base::Random> random = std::make_shared<base::StdRandom>(),
      double scale = 1.0) {
    return std::make_shared<const base::Runtime>(
        clock, std::make_shared<base::ClockSleeper>(clock, scale), std::move(random));
  }

  const std::shared_ptr<const base::Runtime> real_ = base::Runtime::Real(1.0);
  testing_util::LogCapture log_;
  testing_util::TempDir dir_{"tolvex-exec-test"};
  std::vector<pid_t> leftovers_;
};

TEST_F(ExecutorTest, ExitCodesAndErrors) {
  auto background = base::Context::Background();
  auto expired = base::Context::WithTimeout(background, 0s);
  auto cancelled = base::Context::WithCancel(background);
  cancelled->Cancel();
  struct Case {
    std::string script;
    base::ContextPtr ctx;
    int64_t exit_code;
    absl::StatusCode code;
    std::string error;
  } cases[] = {
      {"exit 0", background, 0, absl::StatusCode::kOk, ""},
      {"echo hi; exit 1", background, 1, absl::StatusCode::kUnknown, "exit status 1"},
      {"exit 42", background, 42, absl::StatusCode::kUnknown, "exit status 42"},
      {"exit 255", background, 255, absl::StatusCode::kUnknown, "exit status 255"},
      // Ended by a signal: no exit status, so 0, and the error names the signal.
      {"kill -KILL $$", background, 0, absl::StatusCode::kUnknown, "signal: killed"},
      {"kill -TERM $$", background, 0, absl::StatusCode::kUnknown, "signal: terminated"},
      {"sleep 30", expired, 124, absl::StatusCode::kDeadlineExceeded, "context deadline exceeded"},
      {"sleep 30", cancelled, 130, absl::StatusCode::kCancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " / " + c.error);
    auto [result, err] = RunScript(c.script, c.ctx);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ExitCode, c.exit_code);
    EXPECT_EQ(err.code(), c.code);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(result->CombinedOutputFilePath, Path("stdout"));
    EXPECT_THAT(result->CombinedOutput, IsEmpty());
    EXPECT_THAT(result->String(), HasSubstr("Command: [bash -c " + c.script + "], Exit status " +
                                            std::to_string(c.exit_code) + ", Runtime "));
  }
}

// The run context ends while Wait is blocked: the child is killed, alone, and the log says so.
TEST_F(ExecutorTest, DeadlineOrCancelWhileWaitingKillsOnlyTheChild) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    base::FakeClock clock;
    auto background = base::Context::Background(clock);
    auto ctx = cancel ? base::Context::WithCancel(background)
                      : base::Context::WithTimeout(background, 10s);
    std::string fifo = Path(cancel ? "fifo-cancel" : "fifo-deadline");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto runtime = On(clock);
    auto exec = NewCaptureInFile(Bash("sleep 30 & echo $! > " + fifo + "; sleep 30"),
                                 Path("stdout"), *runtime);
    exec->LogInterval = 0s;
    ASSERT_TRUE(exec->Start().ok());
    const uint32_t pid = exec->PID();
    ASSERT_NE(pid, 0u);

    std::pair<ExecResult, absl::Status> outcome;
    std::thread waiter([&] { outcome = exec->Wait(ctx); });
    // The script has started its background process once it names it.
    pid_t grandchild = Leftover(ReadLineFromFifo(fifo));
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(clock.AwaitWaiters(1));
    if (cancel) {
      ctx->Cancel();
    } else {
      clock.Advance(10s);
    }
    waiter.join();
    exec->Reaped()->Wait();

    EXPECT_EQ(outcome.first.ExitCode, cancel ? 130 : 124);
    EXPECT_EQ(outcome.second.message(), cancel ? "context canceled" : "context deadline exceeded");
    // The background process of the script survives.
    EXPECT_EQ(::kill(grandchild, 0), 0);
    std::string exec_text = "[bash -c sleep 30 & echo $! > " + fifo + "; sleep 30] (" + BashPath() +
                            ") (pid: " + std::to_string(pid) + ")";
    int terminated =
        LogIndex("Command " + exec_text +
                 " terminated due to timeout or cancellation. It may not have finished!");
    int killing = LogIndex("killing " + std::to_string(pid));
    EXPECT_GE(terminated, 0);
    EXPECT_GT(killing, terminated);
  }
}

TEST_F(ExecutorTest, OutputIsAppendedToAnExistingFileWithBothStreamsInOrder) {
  WriteFile(Path("stdout"), "first\n");
  auto [r1, e1] = RunScript("echo out; echo err >&2; echo out2");
  ASSERT_TRUE(e1.ok()) << e1;
  auto [r2, e2] = RunScript("echo third");
  ASSERT_TRUE(e2.ok()) << e2;
  EXPECT_EQ(ReadFile(Path("stdout")), "first\nout\nerr\nout2\nthird\n");
}

// The output may hold secrets a script printed: a new file is the plugin's alone whatever the
// umask; an existing file keeps the bits it has.
TEST_F(ExecutorTest, NewOutputFileHasMode0600AndThePluginsOwner) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;  // bits of a file that is there before the run
    mode_t want;
  } cases[] = {
      {0, std::nullopt, 0600},
      {022, std::nullopt, 0600},
      {0777, std::nullopt, 0600},
      {0, 0644, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    ::unlink(Path("stdout").c_str());
    if (c.existing) {
      WriteFile(Path("stdout"), "before\n");
      ASSERT_EQ(::chmod(Path("stdout").c_str(), *c.existing), 0);
    }
    const mode_t old = ::umask(c.umask);
    auto [result, err] = RunScript("echo hi");
    ::umask(old);
    ASSERT_TRUE(err.ok()) << err;
    struct stat st;
    ASSERT_EQ(::stat(Path("stdout").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    EXPECT_EQ(ReadFile(Path("stdout")), c.existing ? "before\nhi\n" : "hi\n");
  }
}

TEST_F(ExecutorTest, StdinIsTheNullDevice) {
  // `cat` ends at once instead of waiting for input that never comes.
  auto [result, err] = RunScript("readlink /proc/self/fd/0; cat; echo done");
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(ReadFile(Path("stdout")), "/dev/null\ndone\n");
}

TEST_F(ExecutorTest, ChildGetsOnlyItsStandardDescriptors) {
  // A descriptor that some part of the plugin opened without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 100), 100);
  auto [result, err] = RunScript("exec ls /proc/self/fd");
  ::close(100);
  ::close(leaked);
  ASSERT_TRUE(err.ok()) << err;
  std::istringstream out(ReadFile(Path("stdout")));
  std::vector<std::string> fds;
  for (std::string fd; out >> fd;) fds.push_back(fd);
  // 3 is the directory that `ls` itself reads.
  EXPECT_THAT(fds, UnorderedElementsAre("0", "1", "2", "3"));
}

TEST_F(ExecutorTest, ChildStartsWithNoBlockedOrIgnoredSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore = {}, old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  auto [result, err] = RunScript("exec grep -E '^Sig(Blk|Ign)' /proc/self/status");

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(err.ok()) << err;
  std::istringstream out(ReadFile(Path("stdout")));
  std::string blk_name, ign_name;
  uint64_t blocked = ~0ull, ignored = ~0ull;
  out >> blk_name >> std::hex >> blocked >> ign_name >> ignored;
  EXPECT_EQ(blk_name, "SigBlk:");
  EXPECT_EQ(ign_name, "SigIgn:");
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored, 0u) << std::hex << ignored;
}

TEST_F(ExecutorTest, InMemoryAndDiscardedCapture) {
  auto mem =
      newExecutor(true, false, Bash("echo out; echo err >&2; exit 3"), Path("unused"), *real_);
  mem->LogInterval = 0s;
  auto [r1, e1] = mem->Run(base::Context::Background());
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->CombinedOutput, "out\nerr\n");
  EXPECT_THAT(r1->CombinedOutputFilePath, IsEmpty());
  EXPECT_EQ(r1->ExitCode, 3);
  EXPECT_EQ(e1.message(), "exit status 3");

  auto none = newExecutor(false, false, Bash("echo out; exit 4"), Path("unused"), *real_);
  none->LogInterval = 0s;
  auto [r2, e2] = none->Run(base::Context::Background());
  ASSERT_TRUE(r2.has_value());
  EXPECT_THAT(r2->CombinedOutput, IsEmpty());
  EXPECT_THAT(r2->CombinedOutputFilePath, IsEmpty());
  EXPECT_EQ(r2->ExitCode, 4);
  EXPECT_FALSE(::access(Path("unused").c_str(), F_OK) == 0) << "no file for discarded output";
}

// A script that leaves a daemon behind (holding the output) ends when the script ends.
TEST_F(ExecutorTest, ScriptThatForksADaemonReturnsWhenTheScriptExits) {
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "memory" : "file");
    std::string pidfile = Path(in_memory ? "daemon-mem" : "daemon-file");
    auto exec = newExecutor(in_memory, !in_memory,
                            Bash("sleep 30 & echo $! > " + pidfile + "; echo started"),
                            Path("stdout"), *real_);
    exec->LogInterval = 0s;
    auto [result, err] = exec->Run(base::Context::Background());
    ASSERT_TRUE(err.ok()) << err;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ExitCode, 0);
    pid_t daemon = Leftover(ReadFile(pidfile));
    ASSERT_GT(daemon, 0);
    // Still running, still holding the output: Wait did not wait for it.
    EXPECT_EQ(::kill(daemon, 0), 0);
    if (in_memory) {
      EXPECT_EQ(result->CombinedOutput, "started\n");
    }
    exec->Reaped()->Wait();
  }
  EXPECT_EQ(ReadFile(Path("stdout")), "started\n");
}

TEST_F(ExecutorTest, ProgressReportsFollowTheRandomIntervalAndAreStretchedBySlowCallbacks) {
  base::FakeClock clock;
  const auto runtime =
      On(clock, std::make_shared<base::ScriptedRandom>(std::initializer_list<int64_t>{7}));  // 67 s
  auto exec = NewCaptureInFile(Bash("sleep 30"), Path("stdout"), *runtime);
  EXPECT_EQ(exec->LogInterval, 67s);
  base::Channel<std::string> reports(10);
  int calls = 0;
  exec->ProgressFunc = [&](const std::string& format, const std::vector<std::string>& values) {
    if (++calls == 1) clock.Advance(5s);  // a slow report: the next timer starts after it
    reports.Send(FormatProgress(format, values));
  };
  ASSERT_TRUE(exec->Start().ok());
  const std::string text = exec->String();

  std::pair<ExecResult, absl::Status> outcome;
  std::thread waiter([&] { outcome = exec->Wait(base::Context::Background(clock)); });
  ASSERT_TRUE(clock.AwaitWaiters(2));  // Wait and the progress task
  clock.Advance(66s);
  EXPECT_FALSE(reports.TryReceive().has_value());
  clock.Advance(1s);
  EXPECT_EQ(reports.Receive(), text + " has been running for 1m7s");

  ASSERT_TRUE(clock.AwaitWaiters(2));
  clock.Advance(66s);  // 138 s: the second timer started at 72 s
  EXPECT_FALSE(reports.TryReceive().has_value());
  clock.Advance(1s);
  EXPECT_EQ(reports.Receive(), text + " has been running for 2m19s");

  // Killed from outside: the result has exit code 0 and the signal as error.
  ASSERT_TRUE(clock.AwaitWaiters(2));
  ASSERT_EQ(::kill(static_cast<pid_t>(exec->PID()), SIGKILL), 0);
  waiter.join();
  EXPECT_EQ(outcome.first.ExitCode, 0);
  EXPECT_EQ(outcome.second.message(), "signal: killed");
  EXPECT_EQ(outcome.first.Runtime, 139s);
  // The progress task has stopped with Wait.
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(calls, 2);
}

TEST_F(ExecutorTest, ProgressIntervalFollowsTheSleepScaleButNotBelow100ms) {
  struct Case {
    int64_t random;
    double scale;
    base::Duration interval;
    std::string running_for;
  } cases[] = {
      {59, 1.0, 119s, "1m59s"},   {0, 1.0, 60s, "1m0s"},    {7, 0.5, 33500ms, "33.5s"},
      {7, 0.001, 100ms, "100ms"}, {7, 0.0, 100ms, "100ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running_for);
    base::FakeClock clock;
    const auto runtime =
        On(clock, std::make_shared<base::ScriptedRandom>(std::initializer_list<int64_t>{c.random}),
           c.scale);
    auto exec = NewCaptureInFile(Bash("sleep 30"), Path("stdout"), *runtime);
    base::Channel<std::string> reports(10);
    exec->ProgressFunc = [&](const std::string&, const std::vector<std::string>& values) {
      reports.Send(values.at(1));
    };
    ASSERT_TRUE(exec->Start().ok());
    auto ctx = base::Context::WithCancel(base::Context::Background(clock));
    std::thread waiter([&] { exec->Wait(ctx); });
    ASSERT_TRUE(clock.AwaitWaiters(2));
    clock.Advance(c.interval - 1ns);
    EXPECT_FALSE(reports.TryReceive().has_value());
    clock.Advance(1ns);
    // Reported at exactly the interval, not a nanosecond earlier.
    EXPECT_EQ(reports.Receive(), c.running_for);
    ctx->Cancel();
    waiter.join();
    exec->Reaped()->Wait();
  }
}

TEST_F(ExecutorTest, ProgramThatCannotBeStartedFailsBeforeAnythingRuns) {
  struct Case {
    Command command;
    std::string error;
    int hook_calls;  // the process exists (and is reported) when only its exec fails
  } cases[] = {
      {NewCommand("bash", {"-c", "exit 0"}, "/nonexistent:/also-missing"),
       "exec: \"bash\": executable file not found in $PATH", 0},
      {NewCommand("/nonexistent/bash", {"-c", "exit 0"}),
       "fork/exec /nonexistent/bash: no such file or directory", 1},
      {NewCommand("/etc/passwd", {}), "fork/exec /etc/passwd: permission denied", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    base::FakeClock clock;
    const auto runtime = On(clock);
    auto exec = NewCaptureInFile(c.command, Path("stdout"), *runtime);
    int hook_calls = 0;
    exec->OnStarted = [&](const ProcessIdentity&) {
      ++hook_calls;
      return absl::OkStatus();
    };
    const std::string before = exec->String();
    auto [result, err] = exec->Run(base::Context::Background(clock));
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(hook_calls, c.hook_calls);
    EXPECT_THAT(ChildrenOfThisProcess(), IsEmpty());
    EXPECT_EQ(exec->PID(), 0u);
    EXPECT_TRUE(exec->Reaped()->IsClosed());
    // No progress task is waiting for its timer.
    EXPECT_EQ(clock.Waiters(), 0u);
    EXPECT_GE(LogIndex("Error executing " + before + ": " + c.error), 0);
  }
}

// The hook runs while the process exists but before its program does: the identity it gets is
// the process's own, and nothing of the script has happened yet.
TEST_F(ExecutorTest, StartedHookSeesTheProcessBeforeItsProgramRuns) {
  const std::string marker = Path("ran");
  auto exec = NewCaptureInFile(Bash("touch " + marker), Path("stdout"), *real_);
  exec->LogInterval = 0s;
  int calls = 0;
  ProcessIdentity seen;
  absl::StatusOr<ProcessIdentity> fresh = absl::UnknownError("not called");
  bool running = false, marker_in_hook = true;
  char settled = '?';
  std::string exe_in_hook;
  exec->OnStarted = [&](const ProcessIdentity& id) {
    ++calls;
    seen = id;
    // Given every chance to run: a process that was not held would run its script meanwhile.
    settled = SettledState(id.pid);
    fresh = IdentifyProcess(id.pid);
    running = IsRunning(id);
    marker_in_hook = ::access(marker.c_str(), F_OK) == 0;
    exe_in_hook = LinkTarget("/proc/" + std::to_string(id.pid) + "/exe");
    return absl::OkStatus();
  };
  ASSERT_TRUE(exec->Start().ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.pid, static_cast<pid_t>(exec->PID()));
  ASSERT_TRUE(fresh.ok()) << fresh.status();
  EXPECT_EQ(*fresh, seen);
  EXPECT_EQ(settled, 'S');
  EXPECT_TRUE(running);
  EXPECT_FALSE(marker_in_hook);
  // Still a copy of this test program: bash had not been executed yet.
  EXPECT_EQ(exe_in_hook, LinkTarget("/proc/self/exe"));

  auto [result, err] = exec->Wait(base::Context::Background());
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(ExecutorTest, FailingStartedHookMeansTheProgramNeverRuns) {
  const std::string marker = Path("ran");
  ASSERT_THAT(ChildrenOfThisProcess(), IsEmpty());
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "error");
    auto exec = NewCaptureInFile(Bash("touch " + marker), Path("stdout"), *real_);
    exec->LogInterval = 0s;
    pid_t hooked = 0;
    exec->OnStarted = [&](const ProcessIdentity& id) -> absl::Status {
      hooked = id.pid;
      // Given every chance to run: a process that was not held would run its script meanwhile.
      EXPECT_EQ(SettledState(id.pid), 'S');
      if (throws) throw std::runtime_error("store failed");
      return absl::UnavailableError("disk full");
    };
    const std::string before = exec->String();
    if (throws) {
      EXPECT_THROW((void)exec->Start(), std::runtime_error);
    } else {
      EXPECT_EQ(exec->Start(), absl::UnavailableError("disk full"));
      EXPECT_GE(LogIndex("Error executing " + before + ": disk full"), 0);
    }
    EXPECT_GT(hooked, 0);
    EXPECT_EQ(exec->PID(), 0u);
    EXPECT_TRUE(exec->Reaped()->IsClosed());
    // Reaped before Start returned, so it can no longer run anything.
    EXPECT_THAT(ChildrenOfThisProcess(), IsEmpty());
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  }
}

// A plugin killed after creating the process and before releasing it: the process ends on its
// own without running its program. A keeper process adopts it (as init would) to see its end.
TEST_F(ExecutorTest, ProcessThatIsNeverReleasedEndsWithoutRunningItsProgram) {
  const std::string marker = Path("ran");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t keeper = ::fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    // Only system calls from here on: this is a copy of a multi-threaded test process.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int gated[2];
    if (::pipe(gated) != 0) ::syscall(SYS_exit_group, 2);
    const pid_t plugin = ::fork();
    if (plugin == 0) {
      auto exec = NewCaptureInFile(Bash("touch " + marker), Path("stdout"), *real_);
      exec->LogInterval = 0s;
      exec->OnStarted = [&](const ProcessIdentity& id) {
        ::syscall(SYS_write, gated[1], &id.pid, sizeof id.pid);
        ::syscall(SYS_exit_group, 0);  // killed at this very moment
        return absl::OkStatus();
      };
      (void)exec->Start();
      ::syscall(SYS_exit_group, 1);  // reached only when the start failed
    }
    ::close(gated[1]);
    pid_t child = 0;
    ssize_t got = ::read(gated[0], &child, sizeof child);
    int status = 0;
    ::waitpid(plugin, &status, 0);
    int child_status = -1;
    if (got == static_cast<ssize_t>(sizeof child) && child > 0) {
      ::waitpid(child, &child_status, 0);
    }
    ::syscall(SYS_write, report[1], &child_status, sizeof child_status);
    ::syscall(SYS_exit_group, 0);
  }
  ::close(report[1]);
  int child_status = -1;
  const ssize_t got = ::read(report[0], &child_status, sizeof child_status);
  ::close(report[0]);
  int keeper_status = 0;
  ASSERT_EQ(::waitpid(keeper, &keeper_status, 0), keeper);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child_status));
  ASSERT_TRUE(WIFEXITED(child_status)) << child_status;
  EXPECT_EQ(WEXITSTATUS(child_status), kNotRunExitStatus);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(ExecutorTest, UnusableWorkingDirectoryFailsTheStart) {
  WriteFile(Path("plainfile"), "x");
  struct Case {
    std::string dir;
    std::string error;
  } cases[] = {
      {Path("missing"), "chdir " + Path("missing") + ": no such file or directory"},
      {Path("plainfile"), "fork/exec " + BashPath() + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto exec = NewCaptureInFile(Bash("pwd"), Path("stdout"), *real_);
    exec->SetWorkingDir(c.dir);
    auto [result, err] = exec->Run(base::Context::Background());
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(exec->PID(), 0u);
  }
}

TEST_F(ExecutorTest, WorkingDirectoryAndEnvironment) {
  ASSERT_EQ(::mkdir(Path("wd").c_str(), 0755), 0);
  ASSERT_EQ(::setenv("TOLVEX_EXEC_INHERITED", "yes", 1), 0);
  struct Case {
    std::vector<std::string> vars;
    bool set_vars;
    std::string want;
  } cases[] = {
      {{}, false, "yes - "},
      {{"TOLVEX_EXEC_B=1", "TOLVEX_EXEC_B=2"}, true, "yes - 2"},
      {{"TOLVEX_EXEC_INHERITED=no"}, true, "no - "},
  };
  for (const auto& c : cases) {
    ::unlink(Path("stdout").c_str());
    auto exec = NewCaptureInFile(Bash("echo \"$TOLVEX_EXEC_INHERITED - $TOLVEX_EXEC_B\"; pwd"),
                                 Path("stdout"), *real_);
    exec->LogInterval = 0s;
    exec->SetWorkingDir(Path("wd"));
    if (c.set_vars) exec->SetEnvironmentVariables(c.vars);
    auto [result, err] = exec->Run(base::Context::Background());
    ASSERT_TRUE(err.ok()) << err;
    EXPECT_EQ(ReadFile(Path("stdout")), c.want + "\n" + Path("wd") + "\n");
  }
  ::unsetenv("TOLVEX_EXEC_INHERITED");
}

TEST_F(ExecutorTest, OutputFileThatCannotBeCreatedStopsTheStart) {
  WriteFile(Path("plainfile"), "x");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {Path("plainfile/stdout"), "open " + Path("plainfile/stdout") + ": not a directory"},
      {Path("missing/stdout"), "open " + Path("missing/stdout") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto exec = NewCaptureInFile(Bash("exit 0"), c.path, *real_);
    const std::string before = exec->String();
    auto [result, err] = exec->Run(base::Context::Background());
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(exec->PID(), 0u);
    EXPECT_GE(LogIndex("error creating output file for executor " + before + ": " + c.error + "\n"),
              0);
  }
}

TEST_F(ExecutorTest, RuntimeIsRoundedToWholeMilliseconds) {
  struct Case {
    base::Duration elapsed;
    base::Duration runtime;
    std::string text;
  } cases[] = {
      {0ns, 0ms, "0s"},
      {1234499999ns, 1234ms, "1.234s"},
      {1234500000ns, 1235ms, "1.235s"},
      {59999500000ns, 60s, "1m0s"},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    const auto runtime = On(clock);
    auto exec = NewCaptureInFile(Bash("exit 0"), Path("stdout"), *runtime);
    exec->LogInterval = 0s;
    EXPECT_EQ(exec->TimeRunning(), 0ns);
    ASSERT_TRUE(exec->Start().ok());
    clock.Advance(c.elapsed);
    auto [result, err] = exec->Wait(base::Context::Background(clock));
    ASSERT_TRUE(err.ok()) << err;
    EXPECT_EQ(result.Runtime, c.runtime);
    EXPECT_EQ(result.String(), "Command: [bash -c exit 0], Exit status 0, Runtime " + c.text);
  }
  EXPECT_EQ(ExecResult{}.String(), "Command: [], Exit status 0, Runtime 0s");
}

TEST_F(ExecutorTest, TextFormOfTheExecutor) {
  auto exec = NewCaptureInFile(Bash("exit 0"), Path("stdout"), *real_);
  exec->LogInterval = 0s;
  EXPECT_EQ(exec->String(), "[bash -c exit 0] (" + BashPath() + ") (pid: 0)");
  ASSERT_TRUE(exec->Start().ok());
  EXPECT_EQ(exec->String(),
            "[bash -c exit 0] (" + BashPath() + ") (pid: " + std::to_string(exec->PID()) + ")");
  EXPECT_EQ(fmt::format("{}", *exec), exec->String());
  exec->Wait(base::Context::Background());
  // Wait is called once; a second call reports it instead of blocking.
  auto [again, err] = exec->Wait(base::Context::Background());
  EXPECT_EQ(err.message(), "exec: Wait was already called");
}

TEST_F(ExecutorTest, WaitWithoutAStartedProcess) {
  auto exec = NewCaptureInFile(Bash("exit 0"), Path("stdout"), *real_);
  exec->LogInterval = 0s;
  auto [result, err] = exec->Wait(base::Context::WithTimeout(base::Context::Background(), 0s));
  EXPECT_EQ(result.ExitCode, 124);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_GE(LogIndex("Could not terminate non-running command " + exec->String()), 0);
}

// Every child is reaped, whichever way its run ended, even when the caller never waits.
TEST_F(ExecutorTest, NoChildIsLeftBehind) {
  ASSERT_THAT(ChildrenOfThisProcess(), IsEmpty());
  auto background = base::Context::Background();
  auto expired = base::Context::WithTimeout(background, 0s);
  auto cancelled = base::Context::WithCancel(background);
  cancelled->Cancel();
  std::vector<std::shared_ptr<const base::Signal>> reaped;
  auto run = [&](const std::string& script, const base::ContextPtr& ctx) {
    auto exec = NewCaptureInFile(Bash(script), Path("stdout"), *real_);
    auto outcome = exec->Run(ctx);
    reaped.push_back(exec->Reaped());
  };
  run("exit 0", background);
  run("exit 7", background);
  run("kill -KILL $$", background);
  run("sleep 30", expired);
  run("sleep 30", cancelled);
  run("sleep 30 & echo $! > " + Path("daemon"), background);
  Leftover(ReadFile(Path("daemon")));
  {
    // Started, then dropped without Wait (an exception on the caller's way, say).
    auto exec = NewCaptureInFile(Bash("sleep 30"), Path("stdout"), *real_);
    ASSERT_TRUE(exec->Start().ok());
    reaped.push_back(exec->Reaped());
  }
  for (const auto& signal : reaped) signal->Wait();
  EXPECT_THAT(ChildrenOfThisProcess(), IsEmpty());
}

TEST(FormatProgressTest, FillsThePlaceholders) {
  EXPECT_EQ(
      FormatProgress("{} has been running for {}", {"[bash -c x] (/bin/bash) (pid: 1)", "1m7s"}),
      "[bash -c x] (/bin/bash) (pid: 1) has been running for 1m7s");
  EXPECT_EQ(FormatProgress("{} and {}", {"one"}), "{} and {} [one]");
}

}  // namespace
}  // namespace tolvex::executor
