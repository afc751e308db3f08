/*
 * Tests for process identities, run against real child processes and the real /proc. The Sleeper
 * helper starts a `sleep 30` child and kills and reaps it at scope end, so each test can decide
 * exactly when its process is alive, a zombie (AwaitZombie) or gone (Reap). The identity tests
 * check IdentifyProcess and IsRunning against pid, start-time and boot changes. The EndSurvivor
 * tests check that only the recorded live process is killed, whether or not it is the test's own
 * child. The coding tests round-trip the JSON form and check each rejection message.
 */
#include "plugins/tolvex/executor/process_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "plugins/tolvex/executor/command.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

// Declared here because posix_spawn below hands each child the test's own environment.
extern char** environ;

namespace tolvex::executor {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A `sleep 30` started by the test itself (not through the executor), killed and reaped at
// scope end unless the test reaped it already.
class Sleeper {
 public:
  explicit Sleeper(const std::string& program = NewCommand("sleep", {}).path) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("30"),
                               nullptr};
    // posix_spawn returns its error number instead of setting errno; on failure pid_ becomes -1,
    // which the tests' ASSERT_GT(pid, 0) reports and which the destructor skips.
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Sleeper() {
    // Skipped once reaped, so the destructor never signals a pid that may already belong to
    // another process.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the process has ended, leaving it a zombie.
  void AwaitZombie() {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so after this it is a zombie that still has its /proc
    // entry; the loop repeats only on EINTR.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }
  // Reaps the process; its raw wait status.
  int Reap() {
    int status = 0;
    // Repeats only on EINTR; reaped_ is set even if waitpid fails, so the destructor will not try
    // again.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// EXPECT rather than ASSERT because this returns a value; on failure it returns the default
// identity (pid 0), so the caller's later checks fail instead of crashing.
ProcessIdentity Identity(pid_t pid) {
  auto id = IdentifyProcess(pid);
  EXPECT_TRUE(id.ok()) << id.status();
  return id.value_or(ProcessIdentity{});
}

class ProcessIdentityTest : public ::testing::Test {
 protected:
  const std::shared_ptr<const base::Runtime> real_ = base::Runtime::Real(1.0);
  testing_util::TempDir dir_{"tolvex-identity-test"};
};

TEST_F(ProcessIdentityTest, IdentifiesALiveProcess) {
  Sleeper before;
  ASSERT_GT(before.pid(), 0);
  // The test process itself is the reference: same boot, and it started before any child it
  // spawns.
  ProcessIdentity self = Identity(::getpid());
  ProcessIdentity id = Identity(before.pid());
  EXPECT_EQ(id.pid, before.pid());
  EXPECT_EQ(id.bootId, self.bootId);
  EXPECT_FALSE(id.bootId.empty());
  // Started after the test process.
  EXPECT_LE(self.startTicks, id.startTicks);
  EXPECT_TRUE(IsRunning(id));
  EXPECT_TRUE(IsRunning(self));
  // The same process gives the same identity each time.
  EXPECT_EQ(Identity(before.pid()), id);
}

// The command name may hold blanks and parentheses, even text that looks like the fields after
// it ("Z" would read as a zombie).
TEST_F(ProcessIdentityTest, CommandNameWithParenthesesAndBlanks) {
  // A parser that split at the first ')' would read "Z" as this process's state; ParseStat counts
  // from the last ')' instead.
  const std::string odd = dir_.Path("a) Z 1 (b c) 2");
  ASSERT_EQ(::symlink(NewCommand("sleep", {}).path.c_str(), odd.c_str()), 0);
  Sleeper first;
  Sleeper oddly_named(odd);
  Sleeper last;
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(oddly_named.pid(), 0);
  ASSERT_GT(last.pid(), 0);
  // The kernel renames the process late in the exec, possibly after posix_spawn returned.
  const std::string comm = "/proc/" + std::to_string(oddly_named.pid()) + "/comm";
  // Polls up to 10000 times with 1 ms sleeps, about ten seconds, for the new name to appear.
  for (int i = 0; i < 10000 && testing_util::ReadFile(comm).find(") Z") == std::string::npos; ++i) {
    ::usleep(1000);
  }
  ASSERT_THAT(testing_util::ReadFile(comm), HasSubstr(") Z"));
  // The processes started in order, so the odd one's start time must lie between its neighbours'
  // start times; a wrong field would be unlikely to fit between them.
  ProcessIdentity a = Identity(first.pid());
  ProcessIdentity w = Identity(oddly_named.pid());
  ProcessIdentity b = Identity(last.pid());
  EXPECT_EQ(w.pid, oddly_named.pid());
  EXPECT_LE(a.startTicks, w.startTicks);
  EXPECT_LE(w.startTicks, b.startTicks);
  EXPECT_TRUE(IsRunning(w));
}

TEST_F(ProcessIdentityTest, IsRunningOnlyForTheSameLiveProcessOfThisBoot) {
  Sleeper proc;
  ASSERT_GT(proc.pid(), 0);
  const ProcessIdentity id = Identity(proc.pid());
  // Each copy changes one part of the identity; a start time one tick later is what a pid reused
  // by a newer process would show.
  ProcessIdentity later_start = id;
  later_start.startTicks += 1;
  ProcessIdentity other_boot = id;
  other_boot.bootId = "00000000-0000-0000-0000-000000000000";
  ProcessIdentity no_pid = id;
  no_pid.pid = 0;
  EXPECT_TRUE(IsRunning(id));
  EXPECT_FALSE(IsRunning(later_start));
  EXPECT_FALSE(IsRunning(other_boot));
  EXPECT_FALSE(IsRunning(no_pid));

  ASSERT_EQ(::kill(proc.pid(), SIGKILL), 0);
  // Waiting without reaping keeps the pid's /proc entry, so IsRunning is checked against state Z,
  // not against a missing file.
  proc.AwaitZombie();
  EXPECT_FALSE(IsRunning(id)) << "a zombie is not running";
  // A zombie still has its identity.
  EXPECT_EQ(Identity(proc.pid()), id);
  proc.Reap();
  EXPECT_FALSE(IsRunning(id));
}

TEST_F(ProcessIdentityTest, IdentifyingAMissingProcessFails) {
  // Above the kernel's largest possible pid.
  const pid_t missing = 1 << 30;
  auto id = IdentifyProcess(missing);
  EXPECT_EQ(id.status().message(),
            "read /proc/" + std::to_string(missing) + "/stat: no such file or directory");
  // A pid of 0 fails before any /proc read.
  EXPECT_FALSE(IdentifyProcess(0).ok());
}

TEST_F(ProcessIdentityTest, EndSurvivorKillsExactlyTheLiveProcess) {
  Sleeper proc;
  ASSERT_GT(proc.pid(), 0);
  const ProcessIdentity id = Identity(proc.pid());
  auto ended = EndSurvivor(id, *real_, 10s);
  ASSERT_TRUE(ended.ok()) << ended.status();
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(IsRunning(id));
  // EndSurvivor counts a zombie as gone, so this child is still waiting here to be reaped; its
  // status shows that SIGKILL, not the sleep's own end, stopped it.
  const int status = proc.Reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The real case: the survivor of a killed plugin is not our child; someone else reaps it.
TEST_F(ProcessIdentityTest, EndSurvivorOfAProcessThatIsNotOurChild) {
  // The pipe carries the orphan's pid from the helper back to the test.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  // The helper exits through exit_group without running destructors, so its Sleeper never kills
  // the orphan.
  if (helper == 0) {
    // Starts the survivor and leaves it an orphan.
    Sleeper orphan;
    pid_t pid = orphan.pid();
    ::syscall(SYS_write, report[1], &pid, sizeof pid);
    ::syscall(SYS_exit_group, 0);
  }
  ::close(report[1]);
  pid_t orphan = 0;
  ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(report[0]);
  int status = 0;
  // Once the helper is reaped, the orphan is no longer a child of the test, so only EndSurvivor's
  // own polling can see it end.
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_GT(orphan, 0);
  auto id = IdentifyProcess(orphan);
  ASSERT_TRUE(id.ok()) << id.status();
  ASSERT_TRUE(IsRunning(*id));

  auto ended = EndSurvivor(*id, *real_, 10s);
  ASSERT_TRUE(ended.ok()) << ended.status();
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(IsRunning(*id));
}

TEST_F(ProcessIdentityTest, EndSurvivorLeavesEndedAndRecycledIdentitiesAlone) {
  Sleeper ended_proc;
  ASSERT_GT(ended_proc.pid(), 0);
  const ProcessIdentity ended_id = Identity(ended_proc.pid());
  ::kill(ended_proc.pid(), SIGKILL);
  ended_proc.AwaitZombie();
  // Ended but not yet reaped, then gone altogether.
  for (bool reaped : {false, true}) {
    SCOPED_TRACE(reaped ? "reaped" : "zombie");
    if (reaped) ended_proc.Reap();
    auto ended = EndSurvivor(ended_id, *real_, 10s);
    ASSERT_TRUE(ended.ok()) << ended.status();
    EXPECT_FALSE(*ended);
  }

  // The pid now belongs to another process (another start time or another boot): untouched.
  Sleeper live;
  ASSERT_GT(live.pid(), 0);
  ProcessIdentity earlier = Identity(live.pid());
  // One tick earlier than the live process is what a record of an ended process would show after
  // its pid was reused.
  earlier.startTicks -= 1;
  ProcessIdentity other_boot = Identity(live.pid());
  other_boot.bootId = "00000000-0000-0000-0000-000000000000";
  for (const auto& id : {earlier, other_boot}) {
    auto ended = EndSurvivor(id, *real_, 10s);
    ASSERT_TRUE(ended.ok()) << ended.status();
    EXPECT_FALSE(*ended);
  }
  int status = 0;
  // WNOHANG returns 0 only while the child exists and has not changed state, so neither
  // EndSurvivor call killed it.
  EXPECT_EQ(::waitpid(live.pid(), &status, WNOHANG), 0) << "still running";
  EXPECT_TRUE(IsRunning(Identity(live.pid())));
}

TEST(ProcessIdentityCodingTest, RoundTrip) {
  // The cases cover the largest pid and start time, a boot id with characters JSON must escape,
  // and a zero start time.
  const ProcessIdentity cases[] = {
      {.pid = 4242, .startTicks = 123456789, .bootId = "3f1c2a9e-5b7d-4e0f-9a1b-2c3d4e5f6a7b"},
      {.pid = INT_MAX, .startTicks = UINT64_MAX, .bootId = "x\"\\<y>"},
      {.pid = 1, .startTicks = 0, .bootId = "b"},
  };
  for (const auto& id : cases) {
    const std::string text = EncodeProcessIdentity(id);
    auto back = DecodeProcessIdentity(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.status();
    EXPECT_EQ(*back, id) << text;
  }
  // nlohmann::json keeps object keys sorted, and dump(-1) adds no spaces, so the text is exactly
  // this.
  EXPECT_EQ(EncodeProcessIdentity({.pid = 7, .startTicks = 9, .bootId = "b"}),
            R"({"bootId":"b","pid":7,"startTicks":9})");
}

TEST(ProcessIdentityCodingTest, BadInput) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"", "not a JSON object"},
      {"{", "not a JSON object"},
      {"[1,2]", "not a JSON object"},
      {R"({"startTicks":1,"bootId":"b"})", "pid is not a positive integer"},
      {R"({"pid":"7","startTicks":1,"bootId":"b"})", "pid is not a positive integer"},
      {R"({"pid":0,"startTicks":1,"bootId":"b"})", "pid is not a positive integer"},
      {R"({"pid":-3,"startTicks":1,"bootId":"b"})", "pid is not a positive integer"},
      {R"({"pid":2147483648,"startTicks":1,"bootId":"b"})", "pid is not a positive integer"},
      {R"({"pid":7.5,"startTicks":1,"bootId":"b"})", "pid is not a positive integer"},
      {R"({"pid":7,"bootId":"b"})", "startTicks is not a non-negative integer"},
      {R"({"pid":7,"startTicks":-1,"bootId":"b"})", "startTicks is not a non-negative integer"},
      {R"({"pid":7,"startTicks":1.5,"bootId":"b"})", "startTicks is not a non-negative integer"},
      {R"({"pid":7,"startTicks":1})", "bootId is not a non-empty string"},
      {R"({"pid":7,"startTicks":1,"bootId":""})", "bootId is not a non-empty string"},
      {R"({"pid":7,"startTicks":1,"bootId":5})", "bootId is not a non-empty string"},
  };
  // Each case must give InvalidArgument and the exact message; for example 2147483648 is INT_MAX +
  // 1 and fails the pid range check.
  for (const auto& c : cases) {
    auto id = DecodeProcessIdentity(c.json);
    EXPECT_EQ(id.status().code(), absl::StatusCode::kInvalidArgument) << c.json;
    EXPECT_EQ(id.status().message(), "bad process identity: " + c.error) << c.json;
  }
}

}  // namespace
}  // namespace tolvex::executor
