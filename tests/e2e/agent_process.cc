/*
 * Runs the agent binary for end-to-end tests and manages its home directory. AgentHome::Make picks
 * a unique directory, linked into a leftovers directory when one exists. WriteConfig writes
 * config.yml from the local cloud's addresses and the options. AgentProcess::Start forks the
 * binary into its own process group, with its output appended to a file. Terminate, Kill,
 * KillAgentOnly and WaitExit send signals as needed and then go through Reap, which polls waitpid
 * and clears pid_ once the child is reaped or waitpid fails; after that, later calls and the
 * destructor do nothing.
 */
#include "tests/e2e/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace tolvex::e2e {
namespace {

// How long Terminate and Kill wait for the agent to end.
constexpr auto kExitLimit = std::chrono::minutes(1);
// This is the pause between checks in Reap and PollUntil.
constexpr auto kPollStep = std::chrono::milliseconds(20);

// How many processes of process group `group` run (zombies, which have ended, not counted).
int RunningInGroup(pid_t group) {
  int running = 0;
  std::error_code ec;
  // Every /proc entry is tried. Entries that are not processes have no stat file, so getline fails
  // for them and they are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid pgrp ...": the command name may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // The fields after the last ')' start with the state. For example, "42 (a) b) S 1 42" gives
    // state S, ppid 1 and pgrp 42.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp)) continue;
    if (pgrp == group && state != 'Z') ++running;
  }
  return running;
}

}  // namespace

absl::StatusOr<std::string> TolvexBinary() {
  const char* dir = std::getenv("TOLVEX_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') {
    return absl::FailedPreconditionError("TOLVEX_BINARY_DIR is not set");
  }
  return std::string(dir) + "/plugins/tolvex/cmd/main/tolvex";
}

absl::StatusOr<AgentHome> AgentHome::Make(const std::string& prefix) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  // An empty TEST_TMPDIR counts as unset.
  const std::string root = tmp != nullptr && *tmp != '\0'
                               ? std::string(tmp)
                               : std::filesystem::temp_directory_path().string();
  absl::StatusOr<std::string> dir = MakeUniqueDir(root, prefix);
  if (!dir.ok()) return dir.status();
  const std::optional<std::string> leftovers = LeftoversDir();
  // Without a leftovers directory, kept_dir_ is empty and Remove deletes the whole directory.
  if (!leftovers) return AgentHome(*std::move(dir), "");
  // The files go to the leftovers directory; the agent and the test see them through a link at
  // the short temporary path (paths reach messages that are cut at 250 characters).
  absl::StatusOr<std::string> kept = MakeUniqueDir(*leftovers, prefix);
  if (!kept.ok()) return kept.status();
  // The placeholder directory is removed so the link can take its unique name, because symlink
  // fails on a path that already exists.
  if (::rmdir(dir->c_str()) != 0) return base::ErrnoError("rmdir", *dir);
  if (::symlink(kept->c_str(), dir->c_str()) != 0) return base::ErrnoError("symlink", *dir);
  return AgentHome(*std::move(dir), *std::move(kept));
}

absl::StatusOr<std::string> AgentHome::WriteConfig(const LocalCloud& cloud,
                                                   const AgentConfigOptions& options) const {
  std::ostringstream yml;
  yml << "logDir: " << dir_ << "/log\n"
      << "stateRoot: " << (options.stateRoot.empty() ? state_root() : options.stateRoot) << "\n"
      << "pluginTmpDir: " << dir_ << "/tmp\n"
      << "metadataAddress: " << cloud.metadata_address() << "\n"
      << "trustedCAFile: " << cloud.ca_file() << "\n"
      << "pollCommandInterval: " << options.pollCommandInterval << "\n"
      << "commandExecutionMaxWorkers: " << options.commandExecutionMaxWorkers << "\n"
      << "sleepScale: " << options.sleepScale << "\n"
      << "endpointOverrides:\n";
  // Both sources are merged by service name, and the options' entries go in last so they win; the
  // map also sorts the lines. For example, cloud {a: x, b: y} with option {b: z} writes a: x and
  // b: z.
  std::map<std::string, std::string> overrides;
  for (const auto& [service, url] : cloud.endpoint_overrides()) overrides[service] = url;
  for (const auto& [service, url] : options.endpointOverrides) overrides[service] = url;
  for (const auto& [service, url] : overrides) yml << "  " << service << ": " << url << "\n";
  const std::string path = config_path();
  std::ofstream out(path);
  out << yml.str();
  out.close();
  // The check comes after close, so a failed open or flush also returns an error.
  if (!out) return absl::InternalError("could not write " + path);
  return path;
}

std::string AgentHome::Log() const {
  std::ifstream in(log_path());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void AgentHome::Remove() const {
  std::error_code ec;
  if (!kept_dir_.empty()) {
    KeepForScan();
    // remove, not remove_all: only the link goes, and the kept directory it points to stays.
    std::filesystem::remove(dir_, ec);  // the link
    return;
  }
  std::filesystem::remove_all(dir_, ec);
}

void AgentHome::KeepForScan() const {
  namespace fs = std::filesystem;
  static const std::set<std::string> kAgentWritten = {"state", "log", "tmp", "agent.out",
                                                      "config.yml"};
  std::vector<fs::path> doomed;
  std::error_code ec;
  // With ec, a missing or unreadable directory gives an empty loop rather than an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_, ec)) {
    if (!kAgentWritten.contains(entry.path().filename().string())) doomed.push_back(entry.path());
  }
  // <state root>/commands/wd/<command>/stdout: a command's combined output.
  for (const fs::directory_entry& command :
       fs::directory_iterator(state_root() + "/commands/wd", ec)) {
    const fs::path output = command.path() / "stdout";
    // A command entry that is a link, or an stdout that is a link or absent, is skipped, so
    // nothing outside the state root is removed.
    if (!command.is_symlink(ec) && fs::is_regular_file(fs::symlink_status(output, ec))) {
      doomed.push_back(output);
    }
  }
  // Removal waits until both listings are done, so no iterator walks a directory while its entries
  // are being deleted.
  for (const fs::path& path : doomed) fs::remove_all(path, ec);
}

absl::StatusOr<std::unique_ptr<AgentProcess>> AgentProcess::Start(
    const std::string& config, const std::string& output, const AgentStartOptions& options) {
  absl::StatusOr<std::string> binary =
      options.binary.empty() ? TolvexBinary() : absl::StatusOr<std::string>(options.binary);
  if (!binary.ok()) return binary.status();
  std::vector<std::string> args = {*binary, "-cli", "-agent-config", config};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings in args, which stay alive and do not move until execve.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is made here too (see below): the test's own, the given variables replacing
  // those of the same name.
  std::vector<std::string> variables;
  for (const auto& [name, value] : options.environment) variables.push_back(name + "=" + value);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name is the text before the first '='; an entry without '=' is taken whole.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& given : options.environment) replaced = replaced || given.first == name;
    if (!replaced) variables.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  // Opened here: between fork and exec the child of a threaded process may only make
  // async-signal-safe calls (an allocation can hang on a lock another thread held at the fork).
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return base::ErrnoError("open", output);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return base::ErrnoError("fork", *binary);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    if (options.umask) ::umask(*options.umask);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  // Also from this side, so that a kill right after the start reaches the group.
  ::setpgid(pid, pid);
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<AgentProcess>(new AgentProcess(pid));
}

AgentProcess::~AgentProcess() {
  // An agent that is still tracked has its whole group killed.
  if (pid_ > 0) Kill();
}

int AgentProcess::Reap(std::chrono::steady_clock::duration limit) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // With WNOHANG, waitpid returns 0 while the child runs, and the loop then sleeps one step.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    // EINTR is retried. Any other error clears pid_, so the pid is never signalled again.
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    // On timeout pid_ is kept; callers test it to tell a timeout from an exit.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(kPollStep);
  }
  pid_ = -1;
  // For example, exit(3) gives 3, and death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int AgentProcess::Terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // The group is saved because Reap clears pid_ once the agent is reaped.
  const pid_t group = pid_;
  int status = Reap(kExitLimit);
  // pid_ still set means the agent outlived the limit, so its whole group is killed.
  if (pid_ > 0) {
    Kill();
    return -1;
  }
  // The count is taken before the group kill below, which ends these processes.
  survivors_ = RunningInGroup(group);
  // Whatever the agent's scripts left running in its group goes with it.
  ::kill(-group, SIGKILL);
  return status;
}

int AgentProcess::Kill() {
  if (pid_ <= 0) return -1;
  const pid_t group = pid_;
  ::kill(-group, SIGKILL);
  int status = Reap(kExitLimit);
  ::kill(-group, SIGKILL);  // children that outlived the agent
  return status;
}

int AgentProcess::KillAgentOnly() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  // The scripts keep running in the group, and since pid_ is now cleared, a later Kill or the
  // destructor leaves them alone.
  return Reap(kExitLimit);
}

std::optional<int> AgentProcess::WaitExit(std::chrono::steady_clock::duration limit) {
  if (pid_ <= 0) return std::nullopt;
  const int status = Reap(limit);
  // pid_ still set means the limit passed while the agent ran.
  if (pid_ > 0) return std::nullopt;
  return status;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // One last call after the deadline, so a condition met during the final sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace tolvex::e2e
