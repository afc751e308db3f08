/*
 * Runs the agent as a service. It inspects files under a probe root, and optionally an init tool's
 * output, to decide which init system the host uses and whether the run is interactive. Run then
 * calls the handler's Start, waits for SIGTERM, SIGINT or a stop waitable, and calls Stop.
 * Interactive runs log to standard error, with write failures queued for a reader thread that logs
 * them; other runs log to the system log. Interrupt watchers form one process-wide list, called
 * when a consumed stop signal is SIGINT.
 */
#include "agent/common/control/service.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "agent/common/logger/log.h"
#include "base/clock.h"

// Passed to posix_spawn, so a child command inherits this process's environment.
extern char** environ;

namespace tolvex::control {
namespace {

// The same set is blocked and later waited on, so SIGTERM and SIGINT stay pending instead of
// taking their default action.
sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Returns nullopt only when the file cannot be opened. Reading stops once 64 KiB or more is held,
// so the result can pass the cap by up to one 4096-byte chunk.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[4096];
  // Only small files under /proc are read here; a cap keeps a surprise from growing memory.
  while (out.size() < 64 * 1024 && in.read(buf, sizeof buf).gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
  }
  return out;
}

// Strips `chars` from both ends, and a string made only of them becomes empty. For example,
// "systemd\n" with " \r\n" gives "systemd".
std::string Trim(std::string s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Standard output of a short command, with an empty signal mask and no standard input or
// error; nullopt when it cannot be started or does not exit with 0.
std::optional<std::string> RunForOutput(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto descriptor 1 gives it a write
  // end without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  // The child starts with an empty mask, so it does not inherit the blocked stop signals.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // The parent's write end was closed just above, so read returns 0 once the child's output ends;
  // otherwise the loop would never finish.
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading continues past 64 KiB so the child never blocks on a full pipe, but the excess is
    // dropped.
    if (out.size() < 64 * 1024) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // The child is always reaped, retrying when a signal interrupts waitpid.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal or a non-zero exit discards whatever output was read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool InContainer(const SystemProbe& probe) {
  // Only the first six lines are checked. A file that cannot be opened yields no lines and counts
  // as not in a container.
  std::ifstream in(probe.root + "/proc/1/cgroup");
  std::string line;
  for (int i = 0; i < 6 && std::getline(in, line); ++i) {
    if (line.find("docker") != std::string::npos || line.find("lxc") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool ParentIsSystemd(const SystemProbe& probe, int ppid) {
  std::string proc = probe.root + "/proc/" + std::to_string(ppid);
  char target[4096];
  // readlink does not terminate the string, so n bounds the view. The basename is compared, so
  // "/usr/lib/systemd/systemd" matches "systemd".
  ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view exe(target, static_cast<size_t>(n));
    auto slash = exe.find_last_of('/');
    return exe.substr(slash == std::string_view::npos ? 0 : slash + 1) == "systemd";
  }
  // When the exe link cannot be read, the parent's process name in comm decides instead.
  auto comm = ReadSmallFile(proc + "/comm");
  return comm.has_value() && Trim(*comm, " \r\n") == "systemd";
}

// Console logger of an interactive run.
class ConsoleLogger final : public ServiceLogger {
 public:
  explicit ConsoleLogger(std::shared_ptr<ErrorQueue> errors) : errors_(std::move(errors)) {}
  absl::Status Error(std::string_view msg) override { return Write("E: ", msg); }
  absl::Status Warning(std::string_view msg) override { return Write("W: ", msg); }
  absl::Status Info(std::string_view msg) override { return Write("I: ", msg); }

 private:
  absl::Status Write(std::string_view prefix, std::string_view msg) {
    std::string line = std::string(prefix) + std::string(msg);
    // A newline is added only when missing, so each message ends with exactly one.
    if (line.back() != '\n') line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() ||
        std::fflush(stderr) != 0) {
      // The failure is returned and also queued, when there is a queue, so the ServiceLog reader
      // thread logs it too.
      absl::Status s = absl::InternalError("failed to write to standard error");
      if (errors_ != nullptr) errors_->Send(s);
      return s;
    }
    return absl::OkStatus();
  }
  std::shared_ptr<ErrorQueue> errors_;
};

// The system log, tagged with the service name.
class SyslogLogger final : public ServiceLogger {
 public:
  // The tag is one process-wide string, so a later SyslogLogger overwrites it and reopens the log
  // under its own name.
  explicit SyslogLogger(const std::string& name) {
    // openlog keeps the pointer; the tag lives as long as the process.
    static std::string* tag = new std::string();
    *tag = name;
    ::openlog(tag->c_str(), LOG_PID, LOG_DAEMON);
  }
  absl::Status Error(std::string_view msg) override { return Write(LOG_ERR, msg); }
  absl::Status Warning(std::string_view msg) override { return Write(LOG_WARNING, msg); }
  absl::Status Info(std::string_view msg) override { return Write(LOG_INFO, msg); }

 private:
  static absl::Status Write(int priority, std::string_view msg) {
    ::syslog(priority, "%.*s", static_cast<int>(msg.size()), msg.data());
    return absl::OkStatus();
  }
};

// The interrupt watchers (WatchInterrupts). Signals are process-wide, and so is this list.
struct InterruptWatchers {
  std::mutex mu;
  uint64_t next = 0;
  // The map is keyed by ever-increasing ids, so each watch removes exactly its own function, even
  // when equal functions are registered.
  std::map<uint64_t, std::function<void()>> fns;
};

InterruptWatchers& Watchers() {
  // The list is never freed, so a watch destroyed late in shutdown still finds it.
  static auto* watchers = new InterruptWatchers();
  return *watchers;
}

class InterruptWatchImpl final : public InterruptWatch {
 public:
  explicit InterruptWatchImpl(uint64_t id) : id_(id) {}
  ~InterruptWatchImpl() override {
    InterruptWatchers& w = Watchers();
    std::lock_guard<std::mutex> lock(w.mu);
    // NotifyIfInterrupt calls watchers under this lock, so once the destructor returns its
    // function is not running and will not run again.
    w.fns.erase(id_);
  }

 private:
  const uint64_t id_;
};

void NotifyIfInterrupt(int signo) {
  // SIGTERM stops without notifying anyone. Watchers run under the list's lock, so a watcher must
  // not create or destroy a watch.
  if (signo != SIGINT) return;
  InterruptWatchers& w = Watchers();
  std::lock_guard<std::mutex> lock(w.mu);
  for (auto& [id, fn] : w.fns) fn();
}

// Waits until one of the stop signals is pending for this thread (or the process), or
// `stop` becomes ready, and consumes the signal.
void WaitForStop(const base::Waitable* stop) {
  sigset_t set = StopSignalSet();
  // signalfd reports only blocked signals. If it cannot be created, sigwait is used instead and
  // `stop` is not observed.
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    TLOG("failed to wait for stop signals with signalfd, errno {}; using sigwait", errno);
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    NotifyIfInterrupt(sig);
    return;
  }
  int efd = -1;
  base::Signal done;
  std::thread helper;
  if (stop != nullptr) {
    // A helper thread turns the stop waitable into a readable eventfd, so one poll can wait on
    // both. `done` lets the helper return when a signal ends the wait first.
    efd = ::eventfd(0, EFD_CLOEXEC);
    helper = std::thread([&] {
      base::WaitAny(base::Clock::Real(), {stop, &done});
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
    });
  }
  struct pollfd fds[2] = {{sfd, POLLIN, 0}, {efd, POLLIN, 0}};
  for (;;) {
    // Without a stop waitable, only the signalfd is polled. A timeout of -1 waits indefinitely.
    int n = ::poll(fds, efd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // Any poll error other than EINTR ends the wait as if a stop had arrived.
    if (n < 0) break;
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info;
      // A short read still ends the wait, but without notifying watchers.
      if (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        NotifyIfInterrupt(static_cast<int>(info.ssi_signo));
      }
      break;
    }
    if (efd >= 0 && (fds[1].revents & POLLIN)) break;
  }
  // Closing `done` before the join releases a helper still waiting on `stop`, so the join cannot
  // hang.
  done.Close();
  if (helper.joinable()) helper.join();
  if (efd >= 0) ::close(efd);
  ::close(sfd);
}

// Set by InitServiceLogger and never freed.
std::atomic<ServiceLog*> g_service_log{nullptr};

}  // namespace

std::unique_ptr<InterruptWatch> WatchInterrupts(std::function<void()> fn) {
  InterruptWatchers& w = Watchers();
  std::lock_guard<std::mutex> lock(w.mu);
  // Ids only increase, so no id is reused while the process runs.
  uint64_t id = w.next++;
  w.fns.emplace(id, std::move(fn));
  return std::make_unique<InterruptWatchImpl>(id);
}

ServiceConfig TolvexServiceConfig() {
  return ServiceConfig{.name = kTolvexServiceName,
                       .display_name = kTolvexServiceName,
                       .description = kTolvexServiceName};
}

void BlockStopSignals() {
  sigset_t set = StopSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SystemProbe SystemProbe::Real() {
  // An empty root probes the real filesystem, and the parent pid comes from the kernel.
  return SystemProbe{.root = "", .run_output = RunForOutput, .parent_pid = [] {
                       return static_cast<int>(::getppid());
                     }};
}

std::string DetectPlatform(const SystemProbe& probe) {
  // The checks run in order: the systemd run directory, a PID 1 named systemd, the upstart bridge
  // binary, then initctl's version output. The first match wins, and anything else is
  // "unix-systemv".
  if (PathExists(probe.root + "/run/systemd/system")) return "linux-systemd";
  if (auto comm = ReadSmallFile(probe.root + "/proc/1/comm");
      comm.has_value() && Trim(*comm, " \r\n") == "systemd") {
    return "linux-systemd";
  }
  if (PathExists(probe.root + "/sbin/upstart-udev-bridge")) return "linux-upstart";
  std::string initctl = probe.root + "/sbin/initctl";
  // A probe may leave run_output empty, which skips the initctl check.
  if (PathExists(initctl) && probe.run_output) {
    auto out = probe.run_output({initctl, "--version"});
    if (out.has_value() && out->find("initctl (upstart") != std::string::npos) {
      return "linux-upstart";
    }
  }
  return "unix-systemv";
}

bool IsInteractive(const SystemProbe& probe) {
  // In a container the run counts as interactive, even when PID 1 is the parent. Otherwise, a
  // parent of PID 1 means a service, and any other parent does too only when it is systemd.
  if (InContainer(probe)) return true;
  int ppid = probe.parent_pid ? probe.parent_pid() : static_cast<int>(::getppid());
  if (ppid == 1) return false;
  return !ParentIsSystemd(probe, ppid);
}

absl::StatusOr<std::unique_ptr<Service>> Service::Create(ServiceConfig config,
                                                         ServiceHandler* handler,
                                                         const SystemProbe& probe) {
  // Both arguments are checked before any probing, so invalid input touches no files.
  if (config.name.empty()) return absl::InvalidArgumentError("Config.Name field is required.");
  if (handler == nullptr) return absl::InvalidArgumentError("service handler is required");
  std::string platform = DetectPlatform(probe);
  bool interactive = IsInteractive(probe);
  return std::unique_ptr<Service>(
      new Service(std::move(config), handler, std::move(platform), interactive));
}

absl::StatusOr<std::unique_ptr<ServiceLogger>> Service::Logger(std::shared_ptr<ErrorQueue> errors) {
  if (interactive_) return std::make_unique<ConsoleLogger>(std::move(errors));
  return std::make_unique<SyslogLogger>(config_.name);
}

absl::Status Service::Run(const base::Waitable* stop) {
  // Normally blocked already by BlockStopSignals in main; blocking here as well keeps the
  // signals pending for WaitForStop should main have forgotten.
  sigset_t set = StopSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // When Start fails there is no wait, and Stop is not called.
  if (absl::Status s = handler_->Start(*this); !s.ok()) return s;
  WaitForStop(stop);
  // Stop's status becomes Run's result.
  return handler_->Stop(*this);
}

// A reader thread drains the error queue into the agent log for as long as this object lives.
ServiceLog::ServiceLog(Service& service) : errors_(std::make_shared<ErrorQueue>(5)) {
  auto logger = service.Logger(errors_);
  if (logger.ok()) {
    // A logger failure is only logged; the ServiceLog is still built and its reader still runs.
    logger_ = *std::move(logger);
  } else {
    TLOG("failed to initialize service logger");
  }
  reader_ = std::thread([errors = errors_] {
    while (auto err = errors->Receive()) TLOG("{}", std::string(err->message()));
  });
}

// Close must come before join: the reader leaves its loop only when Receive returns nothing.
ServiceLog::~ServiceLog() {
  errors_->Close();
  reader_.join();
}

// A second call replaces the pointer, and the earlier log stays alive.
void InitServiceLogger(Service& service) {
  // Lives until the process ends: the logger may be used from any thread at any time.
  g_service_log.store(new ServiceLog(service));
}

ServiceLogger* GetServiceLogger() {
  ServiceLog* log = g_service_log.load();
  // Returns null until InitServiceLogger has run.
  return log == nullptr ? nullptr : log->logger();
}

}  // namespace tolvex::control
