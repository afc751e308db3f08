/*
 * Tests service-system detection, the interactive check, the service run cycle and the interactive
 * service log against fake directory trees instead of the host. FakeRoot builds a tree under a
 * temporary directory and hands out a SystemProbe rooted there, with a scripted initctl output and
 * parent pid, while recording each command run. RecordingHandler logs the Start and Stop calls and
 * runs a hook inside Start, so a test can close a stop signal or send itself SIGTERM or SIGINT
 * before Run begins to wait. The signal tests rely on the stop signals being blocked before any
 * thread starts, which kSignalsBlocked arranges during static initialization.
 */
#include "agent/common/control/service.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing_util/files.h"
#include "testing_util/temp_dir.h"

namespace tolvex::control {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every thread of this program keeps the stop signals blocked, as the plugin's main() does,
// so that a signal sent to the process waits for Service::Run.
const bool kSignalsBlocked = (BlockStopSignals(), true);

// Builds a fake host tree inside a temporary directory named after the case, so each case reads
// only the files it created.
class FakeRoot {
 public:
  explicit FakeRoot(const std::string& name) : dir_("svcroot_" + name), root_(dir_.path()) {}
  void File(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    testing_util::WriteFile(root_ / rel, content);
  }
  void Dir(const std::string& rel) { fs::create_directories(root_ / rel); }
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }
  // The probe captures `this`, so the FakeRoot must outlive it; every command gets the same
  // scripted output, and nullopt stands for a command that fails or cannot run.
  SystemProbe Probe(int ppid = 1, std::optional<std::string> initctl_output = std::nullopt) {
    return SystemProbe{.root = root_.string(),
                       .run_output =
                           [this, initctl_output](const std::vector<std::string>& argv) {
                             commands.push_back(argv);
                             return initctl_output;
                           },
                       .parent_pid = [ppid] { return ppid; }};
  }
  std::string root() const { return root_.string(); }
  // Each argv passed to run_output, in call order.
  std::vector<std::vector<std::string>> commands;

 private:
  testing_util::TempDir dir_;
  fs::path root_;
};

TEST(DetectPlatformTest, PicksTheFirstServiceSystemFound) {
  struct Case {
    std::string name;
    std::function<void(FakeRoot&)> setup;
    std::optional<std::string> initctl_output;
    std::string want;
  } cases[] = {
      {"systemd_dir", [](FakeRoot& r) { r.Dir("run/systemd/system"); }, {}, "linux-systemd"},
      {"systemd_comm",
       [](FakeRoot& r) { r.File("proc/1/comm", "systemd\n"); },
       {},
       "linux-systemd"},
      {"systemd_wins_over_upstart",
       [](FakeRoot& r) {
         // Both markers are present; systemd is checked first, so it wins.
         r.Dir("run/systemd/system");
         r.File("sbin/upstart-udev-bridge", "");
       },
       {},
       "linux-systemd"},
      {"upstart_bridge",
       [](FakeRoot& r) {
         // A comm other than "systemd" keeps the comm rule from firing, leaving the bridge file to
         // decide.
         r.File("proc/1/comm", "init\n");
         r.File("sbin/upstart-udev-bridge", "");
       },
       {},
       "linux-upstart"},
      {"upstart_initctl", [](FakeRoot& r) { r.File("sbin/initctl", ""); },
       "initctl (upstart 1.12.1)\nCopyright ...\n", "linux-upstart"},
      {"initctl_of_something_else", [](FakeRoot& r) { r.File("sbin/initctl", ""); },
       "initctl 0.9\n", "unix-systemv"},
      {"initctl_fails", [](FakeRoot& r) { r.File("sbin/initctl", ""); }, std::nullopt,
       "unix-systemv"},
      {"nothing", [](FakeRoot&) {}, {}, "unix-systemv"},
  };
  for (auto& c : cases) {
    FakeRoot root(c.name);
    c.setup(root);
    // Each case gets its own tree, so files from one case never leak into the next.
    EXPECT_EQ(DetectPlatform(root.Probe(1, c.initctl_output)), c.want) << c.name;
  }
}

TEST(DetectPlatformTest, AsksInitctlForItsVersion) {
  FakeRoot root("initctl_args");
  root.File("sbin/initctl", "");
  DetectPlatform(root.Probe(1, "initctl (upstart 1.12.1)"));
  // argv[0] carries the fake root as its prefix, showing that the command path is built from
  // probe.root like any file path.
  EXPECT_THAT(root.commands, ElementsAre(ElementsAre(root.root() + "/sbin/initctl", "--version")));
}

TEST(IsInteractiveTest, ContainersAndParentsOtherThanInitOrSystemd) {
  const std::string host_cgroup = "0::/init.scope\n";
  // Six cgroup lines with "docker" on the sixth, the last line still read.
  const std::string docker_line6 = "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/docker/abc\n";
  // The same six clean lines with "lxc" only on the seventh, which lies past the lines read and so
  // must not count.
  const std::string docker_line7 = "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/\n7:g:/lxc/x\n";
  struct Case {
    std::string name;
    std::string cgroup;  // empty: no cgroup file
    int ppid;
    std::function<void(FakeRoot&)> parent;
    bool want;
  } cases[] = {
      {"started_by_init", host_cgroup, 1, [](FakeRoot&) {}, false},
      {"docker_on_line_six", docker_line6, 1, [](FakeRoot&) {}, true},
      {"lxc_past_line_six", docker_line7, 1, [](FakeRoot&) {}, false},
      {"parent_is_systemd_binary", host_cgroup, 77,
       [](FakeRoot& r) { r.Link("proc/77/exe", "/usr/lib/systemd/systemd"); }, false},
      {"parent_is_a_shell", host_cgroup, 77,
       [](FakeRoot& r) { r.Link("proc/77/exe", "/bin/bash"); }, true},
      {"parent_named_systemd_without_exe_link", host_cgroup, 77,
       [](FakeRoot& r) { r.File("proc/77/comm", "systemd\n"); }, false},
      {"unknown_parent", host_cgroup, 77, [](FakeRoot&) {}, true},
      {"no_cgroup_file_started_by_init", "", 1, [](FakeRoot&) {}, false},
  };
  for (auto& c : cases) {
    FakeRoot root(c.name);
    // An empty cgroup string means the file is left out entirely, which the last case uses to show
    // that a missing file is not a container.
    if (!c.cgroup.empty()) root.File("proc/1/cgroup", c.cgroup);
    c.parent(root);
    EXPECT_EQ(IsInteractive(root.Probe(c.ppid)), c.want) << c.name;
  }
}

// Start runs `on_start` before returning `start_result`, so whatever the hook does happens before
// Run begins to wait; both results default to OK.
class RecordingHandler final : public ServiceHandler {
 public:
  absl::Status Start(Service& s) override {
    calls.push_back("start " + s.config().name);
    if (on_start) on_start();
    return start_result;
  }
  absl::Status Stop(Service& s) override {
    calls.push_back("stop " + s.config().name);
    return stop_result;
  }
  std::vector<std::string> calls;
  std::function<void()> on_start;
  absl::Status start_result;
  absl::Status stop_result;
};

// Uses EXPECT rather than ASSERT because the helper returns a value; callers ASSERT on the null it
// returns after a failure.
std::unique_ptr<Service> NewService(ServiceHandler* handler, FakeRoot& root, int ppid = 1) {
  auto s = Service::Create(TolvexServiceConfig(), handler, root.Probe(ppid));
  EXPECT_TRUE(s.ok()) << s.status();
  return s.ok() ? *std::move(s) : nullptr;
}

TEST(ServiceTest, DescribesThePluginAndRefusesANamelessService) {
  ServiceConfig config = TolvexServiceConfig();
  EXPECT_EQ(config.name, "Zembra Cloud Agent Tolvex Service");
  EXPECT_EQ(config.display_name, "Zembra Cloud Agent Tolvex Service");
  EXPECT_EQ(config.description, "Zembra Cloud Agent Tolvex Service");
  EXPECT_TRUE(config.arguments.empty());

  RecordingHandler handler;
  FakeRoot root("nameless");
  // An empty name fails, and so does a null handler, both before any probing.
  EXPECT_FALSE(Service::Create(ServiceConfig{}, &handler, root.Probe()).ok());
  EXPECT_FALSE(Service::Create(TolvexServiceConfig(), nullptr, root.Probe()).ok());

  root.Dir("run/systemd/system");
  auto service = NewService(&handler, root);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->Platform(), "linux-systemd");
  // The probe's default parent pid is 1 and no cgroup file exists, so the service is not
  // interactive.
  EXPECT_FALSE(service->Interactive());
}

TEST(ServiceTest, RunStartsWaitsForTheStopAndStops) {
  RecordingHandler handler;
  FakeRoot root("run");
  auto service = NewService(&handler, root);
  ASSERT_NE(service, nullptr);
  base::Signal stop;
  handler.on_start = [&] {
    // The wait begins after Start returns; closing now must still end it.
    stop.Close();
  };
  handler.stop_result = absl::InternalError("stop failed");
  // The message comes from Stop, showing that Run returns Stop's result rather than an OK of its
  // own.
  EXPECT_EQ(service->Run(&stop).message(), "stop failed");
  EXPECT_THAT(handler.calls, ElementsAre("start Zembra Cloud Agent Tolvex Service",
                                         "stop Zembra Cloud Agent Tolvex Service"));
}

TEST(ServiceTest, AStartErrorEndsRunWithoutStop) {
  RecordingHandler handler;
  FakeRoot root("start_error");
  auto service = NewService(&handler, root);
  ASSERT_NE(service, nullptr);
  handler.start_result = absl::InternalError("cannot start");
  // `never` is not closed, so if Run went on to wait after a failed Start, the test would hang.
  base::Signal never;
  EXPECT_EQ(service->Run(&never).message(), "cannot start");
  EXPECT_THAT(handler.calls, ElementsAre("start Zembra Cloud Agent Tolvex Service"));
}

TEST(ServiceTest, SigtermOrSigintToTheProcessEndsTheWait) {
  for (int sig : {SIGTERM, SIGINT}) {
    RecordingHandler handler;
    FakeRoot root("signal" + std::to_string(sig));
    auto service = NewService(&handler, root);
    ASSERT_NE(service, nullptr);
    // Sent while the agent starts, the signal stays pending until Run waits for it.
    handler.on_start = [sig] { ::kill(::getpid(), sig); };
    EXPECT_TRUE(service->Run().ok());
    // Each signal runs its own service and handler, so two calls per loop show that each signal
    // both ended the wait and led to Stop.
    EXPECT_EQ(handler.calls.size(), 2u) << sig;
  }
}

TEST(ServiceTest, InterruptWatchersLearnOfSigintOnlyWhileWatching) {
  std::vector<std::string> seen;
  auto run = [&](int sig) {
    RecordingHandler handler;
    FakeRoot root("watch" + std::to_string(sig));
    auto service = NewService(&handler, root);
    ASSERT_NE(service, nullptr);
    handler.on_start = [sig] { ::kill(::getpid(), sig); };
    EXPECT_TRUE(service->Run().ok());
    // The interrupt still stops the service.
    EXPECT_THAT(handler.calls, ElementsAre("start Zembra Cloud Agent Tolvex Service",
                                           "stop Zembra Cloud Agent Tolvex Service"));
  };
  {
    auto first = WatchInterrupts([&] { seen.push_back("first"); });
    auto second = WatchInterrupts([&] { seen.push_back("second"); });
    run(SIGTERM);
    EXPECT_TRUE(seen.empty()) << "SIGTERM is no interrupt";
    run(SIGINT);
    // ElementsAre also checks order: the watches are called in the order they were created.
    EXPECT_THAT(seen, ElementsAre("first", "second"));
  }
  run(SIGINT);
  // Leaving the block destroyed both watches, so the third SIGINT still stops the service but adds
  // nothing to `seen`.
  EXPECT_EQ(seen.size(), 2u) << "a dropped watch is not called";
}

TEST(ServiceLogTest, InteractiveLinesGoToStderrWithPrefixesAndQueuedErrorsAreLogged) {
  RecordingHandler handler;
  FakeRoot root("console");
  // A parent whose exe is a shell makes the service interactive, so the logger writes to standard
  // error.
  root.Link("proc/77/exe", "/bin/bash");
  auto service = NewService(&handler, root, 77);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->Interactive());

  ::testing::internal::CaptureStderr();
  {
    ServiceLog log(*service);
    ASSERT_NE(log.logger(), nullptr);
    EXPECT_EQ(log.errors()->Cap(), 5u);
    EXPECT_TRUE(log.logger()->Info("hello").ok());
    EXPECT_TRUE(log.logger()->Warning("careful").ok());
    EXPECT_TRUE(log.logger()->Error("broken").ok());
    // The queue has room for 5, so this send succeeds without a reader having drained anything
    // yet.
    ASSERT_TRUE(log.errors()->Send(absl::InternalError("syslog went away")));
  }  // the queue is drained before the log goes
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("I: hello\nW: careful\nE: broken\n"));
  // The drained error is expected in the same capture, after a space, once the ServiceLog
  // destructor has flushed the queue.
  EXPECT_THAT(err, HasSubstr(" syslog went away\n"));
}

}  // namespace
}  // namespace tolvex::control
