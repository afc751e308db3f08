// For end-to-end tests: the tolvex binary run in cli mode against the local cloud double, with
// its configuration, state, log and temporary files in a directory of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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
};

// A fresh directory for one agent installation: config.yml, the state root ("state"), the log
// directory ("log"), the plugin's temporary directory ("tmp") and the process output
// ("agent.out").
class AgentHome {
 public:
  // Makes `<temp dir>/<prefix>XXXXXX` ($TEST_TMPDIR, else the system's temporary directory).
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
  // Removes the directory and everything in it.
  void Remove() const;

 private:
  explicit AgentHome(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// The tolvex binary run as `tolvex -cli -agent-config <config>` in a process group of its own
// (so that a kill takes its scripts along, as the service manager would), standard output and
// error appended to a file. The destructor kills the group if it still runs.
class AgentProcess {
 public:
  static absl::StatusOr<std::unique_ptr<AgentProcess>> Start(const std::string& config,
                                                             const std::string& output);
  static absl::StatusOr<std::unique_ptr<AgentProcess>> Start(const AgentHome& home) {
    return Start(home.config_path(), home.output_path());
  }
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // SIGTERM to the agent, then its exit status: the code of a normal exit, 128 + the signal's
  // number when a signal ended it, -1 when it did not end within a minute (it is then killed).
  int Terminate();
  // SIGKILL to the agent's whole process group (the agent and the scripts it runs), then the
  // agent's exit status as above.
  int Kill();

  pid_t pid() const { return pid_; }

 private:
  explicit AgentProcess(pid_t pid) : pid_(pid) {}
  int Reap(std::chrono::steady_clock::duration limit);
  pid_t pid_;
};

// Calls `done` every 20 ms until it answers true or `limit` passes; its last answer. For
// conditions that only the agent's own files show (its log); the local cloud's conditions are
// waited for by the local cloud (LocalCloud::WaitCommand, LocalCloud::WaitRequests).
bool PollUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit);

}  // namespace tolvex::e2e
