// For end-to-end tests: the tolvex binary run in cli mode against the local cloud double, with
// its configuration, state, log and temporary files in a directory of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "tests/e2e/localcloud_fixture.h"

namespace tolvex::e2e {

// The tolvex binary of the build tree (TOLVEX_BINARY_DIR, which the test runner sets).
absl::StatusOr<std::string> TolvexBinary();

// What config.yml sets beyond the local cloud's addresses and the home's directories.
struct AgentConfigOptions {
  // Polls still come at least 5 seconds apart, whatever the period.
  std::string pollCommandInterval = "1s";
  int commandExecutionMaxWorkers = 1;
  // Scales every jitter, back-off and the progress interval (never below 100 ms) of the agent.
  double sleepScale = 0;
  // The state root; empty: the home's own. A second installation can point at another's.
  std::string stateRoot;
  // endpointOverrides entries that replace the local cloud's own (service prefix -> base URL).
  std::map<std::string, std::string> endpointOverrides;
};

// A fresh directory for one agent installation: config.yml, the state root ("state"), the log
// directory ("log"), the plugin's temporary directory ("tmp") and the process output
// ("agent.out").
class AgentHome {
 public:
  // Makes `<temp dir>/<prefix>XXXXXX` ($TEST_TMPDIR, else the system's temporary directory).
  // With a leftovers directory (LeftoversDir()) that path is a link to a new directory
  // `<leftovers>/<prefix>XXXXXX`, which outlives the home for the leak scan.
  static absl::StatusOr<AgentHome> Make(const std::string& prefix);

  const std::string& dir() const { return dir_; }
  std::string config_path() const { return dir_ + "/config.yml"; }
  std::string state_root() const { return dir_ + "/state"; }
  std::string output_path() const { return dir_ + "/agent.out"; }
  std::string log_path() const { return dir_ + "/log/tolvex.log"; }

  // Writes config.yml for `cloud`; its path.
  absl::StatusOr<std::string> WriteConfig(const LocalCloud& cloud,
                                          const AgentConfigOptions& options = {}) const;
  // The main log as written so far (empty when there is none yet).
  std::string Log() const;
  // Removes the directory and everything in it; with a leftovers directory, removes the link
  // and keeps what the agent wrote there for the leak scan (see KeepForScan).
  void Remove() const;
  // Removes all but what the agent wrote: its state root (less the commands' own output files,
  // which the scan skips anyway and which may be huge), log directory, temporary directory,
  // output capture and config.yml. What a test put beside them goes.
  void KeepForScan() const;

 private:
  AgentHome(std::string dir, std::string kept_dir)
      : dir_(std::move(dir)), kept_dir_(std::move(kept_dir)) {}
  std::string dir_;
  std::string kept_dir_;  // where dir_ links to in the leftovers directory; empty: no link
};

// How the agent process is started.
struct AgentStartOptions {
  // The file mode creation mask of the agent; unset: the test process's own.
  std::optional<mode_t> umask;
  // Options after -cli -agent-config <config> (e.g. "-dev", "-zri-config", a path).
  std::vector<std::string> extra_args;
  // Variables set in the agent's environment, over the test process's own.
  std::vector<std::pair<std::string, std::string>> environment;
  // The program to run; empty: TolvexBinary() (a test's altered copy of it, e.g. stripped).
  std::string binary;
};

// The tolvex binary run as `tolvex -cli -agent-config <config>` in a process group of its own
// (so that a kill takes its scripts along, as the service manager would), standard output and
// error appended to a file. The destructor kills the group if it still runs.
class AgentProcess {
 public:
  static absl::StatusOr<std::unique_ptr<AgentProcess>> Start(const std::string& config,
                                                             const std::string& output,
                                                             const AgentStartOptions& options = {});
  static absl::StatusOr<std::unique_ptr<AgentProcess>> Start(
      const AgentHome& home, const AgentStartOptions& options = {}) {
    return Start(home.config_path(), home.output_path(), options);
  }
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // SIGTERM to the agent, then its exit status: the code of a normal exit, 128 + the signal's
  // number when a signal ended it, -1 when it did not end within a minute (it is then killed).
  int Terminate();
  // After Terminate: how many processes of the agent's group (its scripts and their children)
  // were still running once the agent had exited; Terminate then killed them.
  int survivors() const { return survivors_; }
  // SIGKILL to the agent's whole process group (the agent and the scripts it runs), then the
  // agent's exit status as above.
  int Kill();
  // SIGKILL to the agent process alone, then its exit status as above. Its scripts keep running,
  // as after a crash under a service manager that stops only the main process.
  int KillAgentOnly();
  // Waits up to `limit` for the agent to end by itself: its exit status as above, or nullopt
  // while it still runs (then it is left running).
  std::optional<int> WaitExit(std::chrono::steady_clock::duration limit);

  pid_t pid() const { return pid_; }

 private:
  explicit AgentProcess(pid_t pid) : pid_(pid) {}
  int Reap(std::chrono::steady_clock::duration limit);
  pid_t pid_;
  int survivors_ = 0;
};

// Calls `done` every 20 ms until it answers true or `limit` passes; its last answer. For
// conditions that only the agent's own files show (its log); the local cloud's conditions are
// waited for by the local cloud (LocalCloud::WaitCommand, LocalCloud::WaitRequests).
bool PollUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit);

}  // namespace tolvex::e2e
